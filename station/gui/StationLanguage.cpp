#include "StationLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <vector>

#include "core/StationTexts.h"

namespace {

constexpr const char* kTextContext = "StationTexts";

// The controller's texts beside their source texts: lupdate reads only literals.
struct StationTextEntry {
  const wchar_t* text;
  const char* source;
};

constexpr StationTextEntry kStationTexts[] = {
    {Corvane::kTextOpenFailed, QT_TRANSLATE_NOOP("StationTexts", "打开串口失败")},
    {Corvane::kTextNoAnswer, QT_TRANSLATE_NOOP("StationTexts", "通信失败")},
    {Corvane::kTextDone, QT_TRANSLATE_NOOP("StationTexts", "下载完成")},
    {Corvane::kTextErasing, QT_TRANSLATE_NOOP("StationTexts", " 擦写中...")},
    {Corvane::kTextNoDevice, QT_TRANSLATE_NOOP("StationTexts", "未发现设备")},
    {Corvane::kTextNoSlot, QT_TRANSLATE_NOOP("StationTexts", "无空闲通道，未烧录")},
    {Corvane::kTextLineLost, QT_TRANSLATE_NOOP("StationTexts", "串口连接中断")},
    {Corvane::kTextPortRemoved, QT_TRANSLATE_NOOP("StationTexts", "设备已移除")},
    {Corvane::kTextForeignDevice, QT_TRANSLATE_NOOP("StationTexts", "非本插座设备，未通信")},
    {Corvane::kTextSilence, QT_TRANSLATE_NOOP("StationTexts", "通信超时")},
    {Corvane::kTextEndUnconfirmed, QT_TRANSLATE_NOOP("StationTexts", "下载结束未确认")},
    {Corvane::kTextMessageTitle, QT_TRANSLATE_NOOP("StationTexts", "提示")},
    {Corvane::kTextOpening, QT_TRANSLATE_NOOP("StationTexts", "打开串口...")},
    {Corvane::kTextStopped, QT_TRANSLATE_NOOP("StationTexts", "已停止")},
    {Corvane::kTextWaitingForBoard, QT_TRANSLATE_NOOP("StationTexts", "等待插入设备")},
    {Corvane::kTextRemoveBoard, QT_TRANSLATE_NOOP("StationTexts", "请取下设备")},
    {Corvane::kTextContinuous, QT_TRANSLATE_NOOP("StationTexts", "连续烧录")},
    {Corvane::kTextBurn, QT_TRANSLATE_NOOP("StationTexts", "烧录")},
    {Corvane::kTextStop, QT_TRANSLATE_NOOP("StationTexts", "停止")},
    {Corvane::kTextFactory, QT_TRANSLATE_NOOP("StationTexts", "工厂测试")},
    {Corvane::kTextFactoryBurning, QT_TRANSLATE_NOOP("StationTexts", "烧录测试固件中")},
};

// The operator messages of the engines and the package preparation, with what they fill in as
// %1, %2.
constexpr const char* kMessages[] = {
    QT_TRANSLATE_NOOP("StationTexts", "发送异常，COM%1终止了本次传输活动!"),
    QT_TRANSLATE_NOOP("StationTexts", "COM%1重试30次，下载失败"),
    QT_TRANSLATE_NOOP("StationTexts", "下载错误：%1 文件读取失败！"),
    QT_TRANSLATE_NOOP("StationTexts", "下载异常，接收端出现了额外的状态, 请尝试降低波特率下载"),
    QT_TRANSLATE_NOOP("StationTexts", "文件操作失败"),
    QT_TRANSLATE_NOOP("StationTexts", "读取 %1 文件失败"),
    QT_TRANSLATE_NOOP("StationTexts", "打开 %1 文件失败"),
    QT_TRANSLATE_NOOP("StationTexts", "%1 文件打开失败"),
    QT_TRANSLATE_NOOP("StationTexts", "文件%1不存在！"),
    QT_TRANSLATE_NOOP("StationTexts", "打开文件%1失败！"),
    QT_TRANSLATE_NOOP("StationTexts", "错误"),
    QT_TRANSLATE_NOOP("StationTexts", "uart port %1 set rate %2 failed!"),
    QT_TRANSLATE_NOOP("StationTexts",
                      "以下插座按内核设备名配置，换插后该名称可能属于其他设备，请用 corvane-ports 学习插座：%1"),
};

// The message source as a pattern: its %n become groups.
QRegularExpression MessagePattern(const char* source) {
  QString pattern = QRegularExpression::escape(QString::fromUtf8(source));
  static const QRegularExpression placeholder(QStringLiteral("\\\\%\\d"));
  pattern.replace(placeholder, QStringLiteral("(.+)"));
  return QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$'));
}

struct LanguageName {
  const char* name;
  StationLanguage language;
};

constexpr LanguageName kLanguageNames[] = {
    {"zh", StationLanguage::Chinese},   {"zh_cn", StationLanguage::Chinese},
    {"chinese", StationLanguage::Chinese}, {"en", StationLanguage::English},
    {"en_us", StationLanguage::English}, {"en_gb", StationLanguage::English},
    {"english", StationLanguage::English},
};

}  // namespace

std::optional<StationLanguage> ParseStationLanguage(const QString& name) {
  const QString key = name.trimmed().toLower().replace(QLatin1Char('-'), QLatin1Char('_'));
  for (const auto& entry : kLanguageNames) {
    if (key == QLatin1String(entry.name)) return entry.language;
  }
  return std::nullopt;
}

StationLanguage LanguageOfLocale(const QLocale& locale) {
  if (locale.language() == QLocale::Chinese || locale.language() == QLocale::C) {
    return StationLanguage::Chinese;
  }
  return StationLanguage::English;
}

QString LanguageCode(StationLanguage language) {
  return language == StationLanguage::Chinese ? QStringLiteral("zh_CN") : QStringLiteral("en");
}

bool LanguageSwitch::Apply(StationLanguage language) {
  QCoreApplication::removeTranslator(&m_station);
  QCoreApplication::removeTranslator(&m_qt);
  m_current = language;
  bool complete = true;
  if (language == StationLanguage::English) {
    // The window's texts are Chinese in the code; Qt's own are English already.
    complete = m_station.load(QStringLiteral(":/i18n/corvane_en.qm"));
    if (complete) QCoreApplication::installTranslator(&m_station);
  } else {
    complete = m_qt.load(QStringLiteral("qtbase_zh_CN"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (complete) QCoreApplication::installTranslator(&m_qt);
  }
  // Installing sends LanguageChange; removing alone does too, but only when one was installed.
  if (!complete) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  }
  return complete;
}

QString StationText(const QString& text) {
  for (const auto& entry : kStationTexts) {
    const QString source = QString::fromUtf8(entry.source);
    if (text == source) return QCoreApplication::translate(kTextContext, entry.source);
  }
  static const std::vector<QRegularExpression> patterns = [] {
    std::vector<QRegularExpression> list;
    for (const char* source : kMessages) list.push_back(MessagePattern(source));
    return list;
  }();
  for (size_t index = 0; index < patterns.size(); ++index) {
    const char* source = kMessages[index];
    const QRegularExpressionMatch match = patterns[index].match(text);
    if (!match.hasMatch()) continue;
    QString translated = QCoreApplication::translate(kTextContext, source);
    for (int group = 1; group <= match.lastCapturedIndex(); ++group) {
      translated = translated.arg(match.captured(group));
    }
    return translated;
  }
  // A board burned again: "第2次尝试", alone or before its progress.
  static const QRegularExpression attempt(QStringLiteral("^第(\\d+)次尝试(?: (.*))?$"));
  if (const QRegularExpressionMatch match = attempt.match(text); match.hasMatch()) {
    const QString shown =
        QCoreApplication::translate(kTextContext, QT_TRANSLATE_NOOP("StationTexts", "第%1次尝试"))
            .arg(match.captured(1));
    return match.captured(2).isEmpty() ? shown : shown + QLatin1Char(' ') + StationText(match.captured(2));
  }
  const QString erasing = QString::fromWCharArray(Corvane::kTextErasing);
  if (text.endsWith(erasing)) {
    return text.chopped(erasing.size()) +
           QCoreApplication::translate(kTextContext, QT_TRANSLATE_NOOP("StationTexts",
                                                                       " 擦写中..."));
  }
  // Continuous mode: a finished board's result, then the request to take it away.
  const QString remove = QStringLiteral("，") + QString::fromWCharArray(Corvane::kTextRemoveBoard);
  if (text.endsWith(remove) && text.size() > remove.size()) {
    return StationText(text.chopped(remove.size())) +
           QCoreApplication::translate(kTextContext, QT_TRANSLATE_NOOP("StationTexts",
                                                                       "，请取下设备"));
  }
  return text;
}

QString StationText(const std::wstring& text) { return StationText(QString::fromStdWString(text)); }

QStringList StationTextSources() {
  QStringList sources;
  for (const auto& entry : kStationTexts) sources << QString::fromWCharArray(entry.text);
  return sources;
}
