#include "StationLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <vector>


namespace {

constexpr const char* kTextContext = "StationTexts";

// The messages the window translates, by id, with their source texts (the catalogue's words of
// zemora/message.h, written out again because lupdate reads only literals). A message whose id is
// not here (progress, the station lock's holder) is shown as it came.
struct MessageEntry {
  Zemora::MessageId id;
  const char* source;
};

using Zemora::MessageId;

constexpr MessageEntry kMessages[] = {
    {MessageId::OpenFailed, QT_TRANSLATE_NOOP("StationTexts", "打开串口失败")},
    {MessageId::NoAnswer, QT_TRANSLATE_NOOP("StationTexts", "通信失败")},
    {MessageId::Done, QT_TRANSLATE_NOOP("StationTexts", "下载完成")},
    {MessageId::Erasing, QT_TRANSLATE_NOOP("StationTexts", "%1 擦写中...")},
    {MessageId::NoDevice, QT_TRANSLATE_NOOP("StationTexts", "未发现设备")},
    {MessageId::NoSlot, QT_TRANSLATE_NOOP("StationTexts", "无空闲通道，未烧录")},
    {MessageId::LineLost, QT_TRANSLATE_NOOP("StationTexts", "串口连接中断")},
    {MessageId::PortRemoved, QT_TRANSLATE_NOOP("StationTexts", "设备已移除")},
    {MessageId::ForeignDevice, QT_TRANSLATE_NOOP("StationTexts", "非本插座设备，未通信")},
    {MessageId::Silence, QT_TRANSLATE_NOOP("StationTexts", "通信超时")},
    {MessageId::EndUnconfirmed, QT_TRANSLATE_NOOP("StationTexts", "下载结束未确认")},
    {MessageId::TitleNotice, QT_TRANSLATE_NOOP("StationTexts", "提示")},
    {MessageId::Opening, QT_TRANSLATE_NOOP("StationTexts", "打开串口...")},
    {MessageId::Stopped, QT_TRANSLATE_NOOP("StationTexts", "已停止")},
    {MessageId::WaitingForBoard, QT_TRANSLATE_NOOP("StationTexts", "等待插入设备")},
    {MessageId::RemoveBoard, QT_TRANSLATE_NOOP("StationTexts", "请取下设备")},
    {MessageId::ResultRemoveBoard, QT_TRANSLATE_NOOP("StationTexts", "%1，请取下设备")},
    {MessageId::Continuous, QT_TRANSLATE_NOOP("StationTexts", "连续烧录")},
    {MessageId::Burn, QT_TRANSLATE_NOOP("StationTexts", "烧录")},
    {MessageId::Stop, QT_TRANSLATE_NOOP("StationTexts", "停止")},
    {MessageId::Factory, QT_TRANSLATE_NOOP("StationTexts", "工厂测试")},
    {MessageId::FactoryBurning, QT_TRANSLATE_NOOP("StationTexts", "烧录测试固件中")},
    {MessageId::Attempt, QT_TRANSLATE_NOOP("StationTexts", "第%1次尝试")},
    {MessageId::AttemptThen, QT_TRANSLATE_NOOP("StationTexts", "第%1次尝试 %2")},
    // The engines' and the image preparation's messages.
    {MessageId::XmodemCancelled,
     QT_TRANSLATE_NOOP("StationTexts", "发送异常，COM%1终止了本次传输活动!")},
    {MessageId::XmodemRetriesExhausted,
     QT_TRANSLATE_NOOP("StationTexts", "COM%1重试30次，下载失败")},
    {MessageId::XmodemFileUnreadable,
     QT_TRANSLATE_NOOP("StationTexts", "下载错误：%1 文件读取失败！")},
    {MessageId::XmodemUnexpectedState,
     QT_TRANSLATE_NOOP("StationTexts",
                       "下载异常，接收端出现了额外的状态, 请尝试降低波特率下载")},
    {MessageId::PackageFileFailed, QT_TRANSLATE_NOOP("StationTexts", "文件操作失败")},
    {MessageId::PackageReadFailed, QT_TRANSLATE_NOOP("StationTexts", "读取 %1 文件失败")},
    {MessageId::PackageOpenFailed, QT_TRANSLATE_NOOP("StationTexts", "打开 %1 文件失败")},
    {MessageId::PackageFileOpenFailed, QT_TRANSLATE_NOOP("StationTexts", "%1 文件打开失败")},
    {MessageId::ScriptFileMissing, QT_TRANSLATE_NOOP("StationTexts", "文件%1不存在！")},
    {MessageId::ScriptFileOpenFailed, QT_TRANSLATE_NOOP("StationTexts", "打开文件%1失败！")},
    {MessageId::TitleError, QT_TRANSLATE_NOOP("StationTexts", "错误")},
    {MessageId::RateFailed, QT_TRANSLATE_NOOP("StationTexts", "uart port %1 set rate %2 failed!")},
    {MessageId::KernelNames,
     QT_TRANSLATE_NOOP("StationTexts",
                       "以下插座按内核设备名配置，换插后该名称可能属于其他设备，请用 corvane-ports 学习插座：%1")},
};

const MessageEntry* EntryOf(MessageId id) {
  for (const auto& entry : kMessages) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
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

QString StationText(const Zemora::Message& message) {
  const MessageEntry* entry = EntryOf(message.id);
  if (entry == nullptr) return QString::fromStdWString(message.text);
  std::vector<std::wstring> values = message.args;
  for (const Zemora::Message& nested : message.nested) {
    values.push_back(StationText(nested).toStdWString());
  }
  // One pass over the placeholders: an argument that holds "%1" itself stays as it is.
  const QString translated = QCoreApplication::translate(kTextContext, entry->source);
  return QString::fromStdWString(Zemora::FillPlaceholders(translated.toStdWString(), values));
}

QString StationText(Zemora::MessageId id) { return StationText(Zemora::MakeMessage(id)); }

std::vector<Zemora::MessageId> TranslatedMessageIds() {
  std::vector<Zemora::MessageId> ids;
  for (const auto& entry : kMessages) ids.push_back(entry.id);
  return ids;
}

QString TranslationSource(Zemora::MessageId id) {
  const MessageEntry* entry = EntryOf(id);
  return entry == nullptr ? QString() : QString::fromUtf8(entry->source);
}
