#include "StationLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>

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
    {Corvane::kTextMessageTitle, QT_TRANSLATE_NOOP("StationTexts", "提示")},
    {Corvane::kTextOpening, QT_TRANSLATE_NOOP("StationTexts", "打开串口...")},
    {Corvane::kTextStopped, QT_TRANSLATE_NOOP("StationTexts", "已停止")},
    {Corvane::kTextBurn, QT_TRANSLATE_NOOP("StationTexts", "烧录")},
    {Corvane::kTextStop, QT_TRANSLATE_NOOP("StationTexts", "停止")},
    {Corvane::kTextFactory, QT_TRANSLATE_NOOP("StationTexts", "工厂测试")},
    {Corvane::kTextFactoryBurning, QT_TRANSLATE_NOOP("StationTexts", "烧录测试固件中")},
};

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
  const QString erasing = QString::fromWCharArray(Corvane::kTextErasing);
  if (text.endsWith(erasing)) {
    return text.chopped(erasing.size()) +
           QCoreApplication::translate(kTextContext, QT_TRANSLATE_NOOP("StationTexts",
                                                                       " 擦写中..."));
  }
  return text;
}

QString StationText(const std::wstring& text) { return StationText(QString::fromStdWString(text)); }

QStringList StationTextSources() {
  QStringList sources;
  for (const auto& entry : kStationTexts) sources << QString::fromWCharArray(entry.text);
  return sources;
}
