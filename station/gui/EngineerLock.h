#pragma once
// The window's side of a locked station (LOCKED=1 in the settings): until the engineer gives the
// engineer password in this window, nothing that changes the station's settings or the next
// burn's inputs may be used; starting and stopping stay the operator's. Every change the window
// makes and every refused password goes to the station's audit file.
#include <QAction>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

class QWidget;

class EngineerLock : public QObject {
  Q_OBJECT

 public:
  // Adds its menu entry ("工程师解锁..." / "重新锁定设置") to the window's tools menu.
  EngineerLock(QWidget* window, QMenu* menu);

  // Settings may change: the station is not locked, or the engineer unlocked it here.
  bool AllowsChanges() const;
  // The menu entry: shown on a locked station only.
  QAction* Action() const { return m_action; }
  // Unlocks this window when the password is the engineer's; a wrong one is audited and refused.
  bool Unlock(const QString& password);
  void Relock();
  // Reads the settings file once: the menu entry's text and whether it shows (a station locked
  // meanwhile included), and whether settings may change (as AllowsChanges).
  bool Refresh();

  // Runs a dialog that may write the settings file and audits each key it changed.
  void AuditFileChange(const std::function<void()>& change) const;
  // Audits a change the window holds for the session only (rate box, package path ...).
  void AuditChange(const std::string& key, std::optional<std::string> oldValue,
                   std::optional<std::string> newValue) const;

 signals:
  // Unlocked or locked again: the window enables or disables its controls.
  void lockChanged();

 private:
  void AskPassword();
  bool StationLocked() const;

  QWidget* m_window;
  QAction* m_action;
  bool m_unlocked = false;
};
