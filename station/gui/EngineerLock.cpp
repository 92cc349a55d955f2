/*
 * Keeps this window's unlock in m_unlocked but rereads the settings file's lock flag on every
 * query, so a station locked meanwhile counts at once. The menu action opens the password prompt
 * or relocks. Unlock and Relock each write an audit event, refresh the action and emit
 * lockChanged. The two audit helpers write their events through AppendAudit under kProgram.
 */
#include "EngineerLock.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QWidget>

#include "package/AuditLog.h"
#include "package/SettingsLock.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"

namespace {

constexpr const char* kProgram = "CorvaneBurnTool";

void Audit(const AuditEvent& event) { AppendAudit(StationRoot(), kProgram, event); }

}  // namespace

EngineerLock::EngineerLock(QWidget* window, QMenu* menu)
    : QObject(window), m_window(window), m_action(menu->addAction(QString())) {
  // What the action does follows m_unlocked; Refresh keeps its text in step.
  connect(m_action, &QAction::triggered, this, [this] {
    if (m_unlocked) {
      Relock();
    } else {
      AskPassword();
    }
  });
  Refresh();
}

bool EngineerLock::StationLocked() const { return ReadSettingsLock(StationIniPath()).locked; }

bool EngineerLock::AllowsChanges() const { return m_unlocked || !StationLocked(); }

bool EngineerLock::Refresh() {
  const bool locked = StationLocked();
  m_action->setText(m_unlocked ? tr("重新锁定设置") : tr("工程师解锁..."));
  // On a station that is not locked the entry is hidden, even after an unlock here, while the
  // return value still allows changes.
  m_action->setVisible(locked);
  return m_unlocked || !locked;
}

void EngineerLock::AskPassword() {
  QInputDialog dialog(m_window);
  dialog.setWindowTitle(tr("工程师解锁"));
  dialog.setLabelText(tr("工程师密码："));
  dialog.setTextEchoMode(QLineEdit::Password);
  dialog.setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  if (dialog.exec() != QDialog::Accepted) return;
  QString password = dialog.textValue();
  dialog.setTextValue(QString());
  if (!Unlock(password)) {
    QMessageBox::warning(m_window, m_window->windowTitle(), tr("密码错误，设置仍然锁定。"));
  }
  password.fill(QChar(u'\0'));
}

bool EngineerLock::Unlock(const QString& password) {
  const SettingsLock lock = ReadSettingsLock(StationIniPath());
  QByteArray bytes = password.toUtf8();
  // An empty stored hash refuses every password without calling CheckEngineerPassword, and the
  // audit event records that reason.
  const bool right = !lock.passwordHash.empty() &&
                     CheckEngineerPassword(bytes.toStdString(), lock.passwordHash);
  bytes.fill('\0');
  if (!right) {
    Audit({"refused", "window unlock", std::nullopt, std::nullopt,
           lock.passwordHash.empty() ? "no engineer password is set" : "wrong engineer password"});
    return false;
  }
  m_unlocked = true;
  Audit({"unlock", "window", std::nullopt, std::nullopt, ""});
  Refresh();
  emit lockChanged();
  return true;
}

void EngineerLock::Relock() {
  if (!m_unlocked) return;
  m_unlocked = false;
  Audit({"lock", "window", std::nullopt, std::nullopt, ""});
  Refresh();
  emit lockChanged();
}

void EngineerLock::AuditFileChange(const std::function<void()>& change) const {
  // A snapshot is read before and after the change runs, and each event SettingsChanges finds
  // between the two is audited.
  const SettingsSnapshot before = ReadSettingsSnapshot(StationIniPath());
  change();
  for (const AuditEvent& event : SettingsChanges(before, ReadSettingsSnapshot(StationIniPath()))) {
    Audit(event);
  }
}

void EngineerLock::AuditChange(const std::string& key, std::optional<std::string> oldValue,
                               std::optional<std::string> newValue) const {
  // Equal values, both nullopt included, write no audit event.
  if (oldValue == newValue) return;
  Audit({"change", key, std::move(oldValue), std::move(newValue), ""});
}
