/*
 * Maps each message id to its source text, fills its %1 to %9 placeholders, and builds Message
 * values that keep the id, the arguments and any nested messages next to the filled text.
 * MakeMessage looks the source up with MessageSource, appends each nested message's already filled
 * text after the plain arguments, and passes both to FillPlaceholders. TextMessage wraps ready
 * text that has no table entry. The table is indexed by the numeric value of the id, so its rows
 * have to stay in enum order.
 */
#include "zemora/message.h"

#include <array>

namespace Zemora {
namespace {

// The id is stored so that a lookup can confirm that the row at a position belongs to the id asked
// for.
struct MessageEntry {
  MessageId id;
  const wchar_t* source;
};

// The system's own texts; the station's fixed texts are the ones of core/StationTexts.h.
constexpr MessageEntry kMessages[] = {
    {MessageId::None, L""},
    {MessageId::XmodemFileUnreadable, L"下载错误：%1 文件读取失败！"},
    {MessageId::XmodemRetriesExhausted, L"COM%1重试30次，下载失败"},
    {MessageId::XmodemCancelled, L"发送异常，COM%1终止了本次传输活动!"},
    {MessageId::XmodemUnexpectedState, L"下载异常，接收端出现了额外的状态, 请尝试降低波特率下载"},
    {MessageId::ScriptFileMissing, L"文件%1不存在！"},
    {MessageId::ScriptFileOpenFailed, L"打开文件%1失败！"},
    {MessageId::PackageFileFailed, L"文件操作失败"},
    {MessageId::PackageReadFailed, L"读取 %1 文件失败"},
    {MessageId::PackageOpenFailed, L"打开 %1 文件失败"},
    {MessageId::PackageFileOpenFailed, L"%1 文件打开失败"},
    {MessageId::TitleNotice, L"提示"},
    {MessageId::TitleError, L"错误"},
    {MessageId::OpenFailed, L"打开串口失败"},
    {MessageId::NoAnswer, L"通信失败"},
    {MessageId::Done, L"下载完成"},
    {MessageId::Erasing, L"%1 擦写中..."},
    {MessageId::Progress, L"%1 %2%"},
    {MessageId::NoDevice, L"未发现设备"},
    {MessageId::RateFailed, L"uart port %1 set rate %2 failed!"},
    {MessageId::NoSlot, L"无空闲通道，未烧录"},
    {MessageId::LineLost, L"串口连接中断"},
    {MessageId::PortRemoved, L"设备已移除"},
    {MessageId::ForeignDevice, L"非本插座设备，未通信"},
    {MessageId::KernelNames,
     L"以下插座按内核设备名配置，换插后该名称可能属于其他设备，请用 corvane-ports 学习插座：%1"},
    {MessageId::Silence, L"通信超时"},
    {MessageId::EndUnconfirmed, L"下载结束未确认"},
    {MessageId::StationBusy, L"本工位正被其他程序烧录：%1"},
    {MessageId::StationLockFailed, L"无法锁定本工位：%1"},
    {MessageId::Opening, L"打开串口..."},
    {MessageId::Stopped, L"已停止"},
    {MessageId::WaitingForBoard, L"等待插入设备"},
    {MessageId::RemoveBoard, L"请取下设备"},
    {MessageId::ResultRemoveBoard, L"%1，请取下设备"},
    {MessageId::Continuous, L"连续烧录"},
    {MessageId::Burn, L"烧录"},
    {MessageId::Stop, L"停止"},
    {MessageId::Factory, L"工厂测试"},
    {MessageId::FactoryBurning, L"烧录测试固件中"},
    {MessageId::Attempt, L"第%1次尝试"},
    {MessageId::AttemptThen, L"第%1次尝试 %2"},
    {MessageId::IdentityPoolDry, L"号池已空，未烧录：%1"},
    {MessageId::IdentityDuplicateLabel, L"条码重复"},
    {MessageId::IdentityNoLabel, L"无条码，未烧录"},
    {MessageId::IdentityLedgerFailed, L"身份库错误，未烧录：%1"},
    {MessageId::IdentityBadValue, L"身份值无法写入，未烧录：%1"},
    {MessageId::IdentityUnusable, L"身份库无法使用，未烧录：%1: %2"},
    {MessageId::IdentityNotConfigured, L"未配置身份 [IDENTITY]，条码未绑定"},
    {MessageId::IdentityVoided, L"%1 %2: left reserved by an earlier run, now void"},
    {MessageId::TransferFailed, L"传输失败"},
    {MessageId::RateChangeFailed, L"切换波特率失败"},
    {MessageId::LabelNeedsRow, L"请先选择条码所属的行: %1"},
    {MessageId::LabelRefused, L"%2: %1"},
    {MessageId::RecordWriteFailed, L"记录无法写入：%1"},
    {MessageId::DfuBurnDone, L"设备烧录成功"},
    {MessageId::DfuPartitionStart, L"开始执行分区"},
    {MessageId::DfuPartitionFailed, L"执行分区失败"},
    {MessageId::DfuPartitionDone, L"执行分区成功"},
    {MessageId::DfuItemStart, L"%1开始下载"},
    {MessageId::DfuItemFailed, L"%1下载失败"},
    {MessageId::DfuItemDone, L"%1下载成功"},
    {MessageId::DfuResetFailed, L"设备复位失败"},
    {MessageId::DfuEraseStart, L"开始执行低格操作"},
    {MessageId::DfuEraseFailed, L"低格失败"},
    {MessageId::DfuEraseDone, L"低格成功"},
    {MessageId::DfuWriteStart, L"开始执行%1写入操作"},
    {MessageId::DfuWriteFailed, L"%1写入失败"},
    {MessageId::DfuWriteDone, L"%1写入成功"},
    {MessageId::DfuReadStart, L"开始执行%1读取操作"},
    {MessageId::DfuReadFailed, L"%1读取失败"},
    {MessageId::DfuReadDone, L"%1读取成功"},
};
// Only the count is checked at compile time. A row out of order shows at run time, when
// MessageSource returns an empty text for it.
static_assert(std::size(kMessages) == static_cast<size_t>(MessageId::Count_),
              "every message id has its text");

}  // namespace

// Looks the text up by position, using the id's numeric value as the index.
const wchar_t* MessageSource(MessageId id) {
  const auto index = static_cast<size_t>(id);
  // An id past the end, or a position whose row holds another id, yields an empty text rather than
  // the wrong one.
  if (index >= std::size(kMessages) || kMessages[index].id != id) return L"";
  return kMessages[index].source;
}

// Works in a single pass. %N, with N from 1 to 9, takes values[N-1]; a 0, or an N beyond values,
// stays literal. Example: "%1 %2%" with {"a.bin", "40"} gives "a.bin 40%", because the final % has
// no digit after it and is copied. "%10" gives values[0] followed by "0".
std::wstring FillPlaceholders(const std::wstring& source, const std::vector<std::wstring>& values) {
  std::wstring text;
  text.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    const wchar_t c = source[i];
    if (c == L'%' && i + 1 < source.size() && source[i + 1] >= L'1' && source[i + 1] <= L'9') {
      const auto index = static_cast<size_t>(source[i + 1] - L'1');
      if (index < values.size()) {
        text += values[index];
        // Skips the digit so it is not copied. The inserted value is not scanned again, so a %
        // inside it stays literal.
        ++i;
        continue;
      }
    }
    text += c;
  }
  return text;
}

// Nested texts fill the placeholders after the arguments. Example: LabelRefused "%2: %1" with args
// {"x"} and one nested message m gives values {"x", m.text}, so the result is m.text + ": x".
Message MakeMessage(MessageId id, std::vector<std::wstring> args, std::vector<Message> nested) {
  Message message;
  message.id = id;
  // A copy, because args is moved into the message afterwards.
  std::vector<std::wstring> values = args;
  for (const Message& inner : nested) values.push_back(inner.text);
  message.text = FillPlaceholders(MessageSource(id), values);
  message.args = std::move(args);
  message.nested = std::move(nested);
  return message;
}

// Sets only the text; the other members keep their defaults.
Message TextMessage(std::wstring text) {
  Message message;
  message.text = std::move(text);
  return message;
}

}  // namespace Zemora
