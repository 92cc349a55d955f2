/*
 * Translates the station's messages and switches the program's language. kMessages pairs each
 * message id with its source text. StationText looks up the id, translates that source in the
 * StationTexts context, and fills its placeholders with the message's arguments followed by the
 * texts of its nested messages. ParseStationLanguage and LanguageOfLocale choose a language, and
 * LanguageSwitch installs the matching translator. TranslatedMessageIds and TranslationSource
 * expose the table's ids and untranslated sources.
 */
#include "StationLanguage.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <vector>


namespace {

// This must equal the context in every QT_TRANSLATE_NOOP below, or translate finds nothing and
// returns the source unchanged.
constexpr const char* kTextContext = "StationTexts";

// The messages the window translates, by id, with their source texts (the catalogue's words of
// zemora/message.h, written out again because lupdate reads only literals). Every id is here but
// progress, which is a name and a number: it is shown as it came.
struct MessageEntry {
  Zemora::MessageId id;
  const char* source;
};

using Zemora::MessageId;

// QT_TRANSLATE_NOOP only marks the literal for lupdate and yields it as it is; translating happens
// in StationText. EntryOf returns the first match, so a repeated id would hide its later entry.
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
    {MessageId::StationBusy, QT_TRANSLATE_NOOP("StationTexts", "本工位正被其他程序烧录：%1")},
    {MessageId::StationLockFailed, QT_TRANSLATE_NOOP("StationTexts", "无法锁定本工位：%1")},
    // The board identity.
    {MessageId::IdentityPoolDry, QT_TRANSLATE_NOOP("StationTexts", "号池已空，未烧录：%1")},
    {MessageId::IdentityDuplicateLabel, QT_TRANSLATE_NOOP("StationTexts", "条码重复")},
    {MessageId::IdentityNoLabel, QT_TRANSLATE_NOOP("StationTexts", "无条码，未烧录")},
    {MessageId::IdentityLedgerFailed, QT_TRANSLATE_NOOP("StationTexts", "身份库错误，未烧录：%1")},
    {MessageId::IdentityBadValue,
     QT_TRANSLATE_NOOP("StationTexts", "身份值无法写入，未烧录：%1")},
    {MessageId::IdentityUnusable,
     QT_TRANSLATE_NOOP("StationTexts", "身份库无法使用，未烧录：%1: %2")},
    {MessageId::IdentityNotConfigured,
     QT_TRANSLATE_NOOP("StationTexts", "未配置身份 [IDENTITY]，条码未绑定")},
    {MessageId::IdentityVoided,
     QT_TRANSLATE_NOOP("StationTexts", "%1 %2: left reserved by an earlier run, now void")},
    {MessageId::TransferFailed, QT_TRANSLATE_NOOP("StationTexts", "传输失败")},
    {MessageId::RateChangeFailed, QT_TRANSLATE_NOOP("StationTexts", "切换波特率失败")},
    {MessageId::LabelNeedsRow, QT_TRANSLATE_NOOP("StationTexts", "请先选择条码所属的行: %1")},
    {MessageId::LabelRefused, QT_TRANSLATE_NOOP("StationTexts", "%2: %1")},
    {MessageId::RecordWriteFailed, QT_TRANSLATE_NOOP("StationTexts", "记录无法写入：%1")},
    // The DFU engine's status reports.
    {MessageId::DfuBurnDone, QT_TRANSLATE_NOOP("StationTexts", "设备烧录成功")},
    {MessageId::DfuPartitionStart, QT_TRANSLATE_NOOP("StationTexts", "开始执行分区")},
    {MessageId::DfuPartitionFailed, QT_TRANSLATE_NOOP("StationTexts", "执行分区失败")},
    {MessageId::DfuPartitionDone, QT_TRANSLATE_NOOP("StationTexts", "执行分区成功")},
    {MessageId::DfuItemStart, QT_TRANSLATE_NOOP("StationTexts", "%1开始下载")},
    {MessageId::DfuItemFailed, QT_TRANSLATE_NOOP("StationTexts", "%1下载失败")},
    {MessageId::DfuItemDone, QT_TRANSLATE_NOOP("StationTexts", "%1下载成功")},
    {MessageId::DfuResetFailed, QT_TRANSLATE_NOOP("StationTexts", "设备复位失败")},
    {MessageId::DfuEraseStart, QT_TRANSLATE_NOOP("StationTexts", "开始执行低格操作")},
    {MessageId::DfuEraseFailed, QT_TRANSLATE_NOOP("StationTexts", "低格失败")},
    {MessageId::DfuEraseDone, QT_TRANSLATE_NOOP("StationTexts", "低格成功")},
    {MessageId::DfuWriteStart, QT_TRANSLATE_NOOP("StationTexts", "开始执行%1写入操作")},
    {MessageId::DfuWriteFailed, QT_TRANSLATE_NOOP("StationTexts", "%1写入失败")},
    {MessageId::DfuWriteDone, QT_TRANSLATE_NOOP("StationTexts", "%1写入成功")},
    {MessageId::DfuReadStart, QT_TRANSLATE_NOOP("StationTexts", "开始执行%1读取操作")},
    {MessageId::DfuReadFailed, QT_TRANSLATE_NOOP("StationTexts", "%1读取失败")},
    {MessageId::DfuReadDone, QT_TRANSLATE_NOOP("StationTexts", "%1读取成功")},
};

// A linear search that returns nullptr for ids missing from the table. StationText then shows such
// a message's own text.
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

// Keys are lower case with underscores, the same form ParseStationLanguage reduces its input to.
constexpr LanguageName kLanguageNames[] = {
    {"zh", StationLanguage::Chinese},   {"zh_cn", StationLanguage::Chinese},
    {"chinese", StationLanguage::Chinese}, {"en", StationLanguage::English},
    {"en_us", StationLanguage::English}, {"en_gb", StationLanguage::English},
    {"english", StationLanguage::English},
};

}  // namespace

std::optional<StationLanguage> ParseStationLanguage(const QString& name) {
  // Example: " zh-CN " becomes "zh_cn" and gives Chinese. "fr" gives nullopt.
  const QString key = name.trimmed().toLower().replace(QLatin1Char('-'), QLatin1Char('_'));
  for (const auto& entry : kLanguageNames) {
    if (key == QLatin1String(entry.name)) return entry.language;
  }
  return std::nullopt;
}

StationLanguage LanguageOfLocale(const QLocale& locale) {
  // The C locale counts as Chinese, so a machine with no locale setting keeps the code's Chinese
  // texts.
  if (locale.language() == QLocale::Chinese || locale.language() == QLocale::C) {
    return StationLanguage::Chinese;
  }
  return StationLanguage::English;
}

QString LanguageCode(StationLanguage language) {
  return language == StationLanguage::Chinese ? QStringLiteral("zh_CN") : QStringLiteral("en");
}

bool LanguageSwitch::Apply(StationLanguage language) {
  // Both translators are removed first, so switching back and forth never leaves both installed.
  QCoreApplication::removeTranslator(&m_station);
  QCoreApplication::removeTranslator(&m_qt);
  m_current = language;
  bool complete = true;
  if (language == StationLanguage::English) {
    // The window's texts are Chinese in the code; Qt's own are English already.
    complete = m_station.load(QStringLiteral(":/i18n/corvane_en.qm"));
    if (complete) QCoreApplication::installTranslator(&m_station);
  } else {
    // Qt's own Chinese texts come from Qt's translations folder. If that file is missing the
    // result is false, yet the window still shows its Chinese sources.
    complete = m_qt.load(QStringLiteral("qtbase_zh_CN"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (complete) QCoreApplication::installTranslator(&m_qt);
  }
  // Installing sends LanguageChange; removing alone does too, but only when one was installed.
  if (!complete) {
    // A failed load installed nothing, so the event is sent here to make the widgets retranslate
    // to the untranslated texts.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  }
  return complete;
}

QString StationText(const Zemora::Message& message) {
  const MessageEntry* entry = EntryOf(message.id);
  // Ids without an entry, such as progress, show the message's own text.
  if (entry == nullptr) return QString::fromStdWString(message.text);
  // Example: AttemptThen with args {"2"} and one nested Done message fills %1 with 2 and %2 with
  // the translated text of Done.
  std::vector<std::wstring> values = message.args;
  for (const Zemora::Message& nested : message.nested) {
    values.push_back(StationText(nested).toStdWString());
  }
  // One pass over the placeholders: an argument that holds "%1" itself stays as it is.
  const QString translated = QCoreApplication::translate(kTextContext, entry->source);
  return QString::fromStdWString(Zemora::FillPlaceholders(translated.toStdWString(), values));
}

// For ids used without arguments.
QString StationText(Zemora::MessageId id) { return StationText(Zemora::MakeMessage(id)); }

std::vector<Zemora::MessageId> TranslatedMessageIds() {
  std::vector<Zemora::MessageId> ids;
  // The ids are returned in table order.
  for (const auto& entry : kMessages) ids.push_back(entry.id);
  return ids;
}

QString TranslationSource(Zemora::MessageId id) {
  const MessageEntry* entry = EntryOf(id);
  // Returns an empty string for ids missing from the table. Otherwise it returns the untranslated
  // literal, read as UTF-8.
  return entry == nullptr ? QString() : QString::fromUtf8(entry->source);
}
