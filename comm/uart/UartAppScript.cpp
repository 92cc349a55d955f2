// Script mode of UartApp: a dialogue with the boot loader's console, step by step. Each step
// waits for a text, then sends a command; a digest step compares the console's MD5 of the loaded
// data with the file's, a get step collects reply bytes for the caller.
#include <glog/logging.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "message_text.h"
#include "uart/UartApp.h"
#include "usb/FileDigest.h"
#include "zemora/code_page.h"
#include "zemora/path.h"
#include "zemora/sinks.h"

namespace {

const std::wstring kFieldSeparator = L"||==||";
const std::wstring kWordSeparator = L"|+|";
const std::string kDigestMark = "==> ";
// "==> ", 32 digest characters and the byte after them.
constexpr std::size_t kDigestReplySpan = 37;
constexpr std::size_t kDigestLength = 32;
// Bytes of dropped receive data per log record.
constexpr std::size_t kLogPiece = 16 * 1024;

// What a get step collected, once for the whole library. Hosts should still not run get steps
// on two engines at once (one would hand back the other's text), but the text itself is never
// torn.
std::mutex g_getDataLock;
std::string s_strGetData;

void StoreGetData(std::string text) {
  std::lock_guard<std::mutex> lock(g_getDataLock);
  s_strGetData = std::move(text);
}

std::string TakeGetData() {
  std::lock_guard<std::mutex> lock(g_getDataLock);
  std::string text;
  text.swap(s_strGetData);
  return text;
}

// Integer value as _wtoi reads it: blanks, a sign, digits up to the first other character;
// out-of-range values stop at the int limits.
int Wtoi(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Replaces each "%s" of the format by the next text.
std::wstring Expand(std::wstring_view format, const std::array<const std::wstring*, 3>& texts) {
  std::wstring result;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == L'%' && i + 1 < format.size() && format[i + 1] == L's') {
      if (next < texts.size() && texts[next] != nullptr) result += *texts[next];
      ++next;
      ++i;
    } else {
      result += format[i];
    }
  }
  return result;
}

}  // namespace

struct UartApp::ScriptWordRule {
  std::wstring_view word;
  std::wstring_view format;  // each "%s" takes the next text
  std::array<std::wstring UartApp::*, 3> texts;
};

const std::vector<UartApp::ScriptWordRule>& UartApp::ScriptWordRules() {
  static const std::vector<ScriptWordRule> kRules = {
      {L"#13#10", L"\r\n", {}},
      {L"#3", L"\x03", {}},
      {L"#20", L" ", {}},
      {L"#13", L"\r", {}},
      {L"#checkorder", L"md5sum %s %s", {&UartApp::m_strDdrStartAddr, &UartApp::m_strFlashItemSize}},
      {L"#seporder", L"setenv mtdparts 'mtdparts=%s'", {&UartApp::m_strSubregionOrder}},
      {L"#itemerase", L"nand erase.part %s", {&UartApp::m_strFlashItemName}},
      {L"#loadx", L"loadx %s", {&UartApp::m_strDdrStartAddr}},
      {L"#nandwrite",
       L"nand write %s %s %s",
       {&UartApp::m_strDdrStartAddr, &UartApp::m_strFlashItemStartAddr,
        &UartApp::m_strFlashItemSize}},
      {L"#clearswap", L"mw.b %s %s", {&UartApp::m_strDdrStartAddr, &UartApp::m_strFlashItemSize}},
      {L"#nandread",
       L"nand read %s %s %s",
       {&UartApp::m_strDdrStartAddr, &UartApp::m_strFlashItemStartAddr,
        &UartApp::m_strFlashItemSize}},
      {L"#ddrstartaddr", L"%s", {&UartApp::m_strDdrStartAddr}},
      {L"#filesize", L"%s", {&UartApp::m_strFlashItemSize}},
      {L"#flasherase", L"nand erase.chip", {}},
      {L"#readaddr", L"%s", {&UartApp::m_strFlashItemStartAddr}},
      {L"#readsize", L"%s", {&UartApp::m_strFlashItemSize}},
      {L"#get", L"", {}},
      // Expanded by TranslationOneWord itself.
      {L"#ddrstartaddrnoprefix", L"", {}},
  };
  return kRules;
}

std::string UartApp::ScriptLineProblem(const std::wstring& line) {
  const auto pieces = [](const std::wstring& text, const std::wstring& separator) {
    std::vector<std::wstring> parts = Zemora::StrSplit(text, separator);
    const std::size_t last = text.rfind(separator);
    std::wstring rest = last == std::wstring::npos ? text : text.substr(last + separator.size());
    rest.erase(0, rest.find_first_not_of(L" \t"));
    return std::pair{parts, rest};
  };
  const auto shown = [](const std::wstring& text) { return "\"" + uart_text::Narrow(text) + "\""; };

  const auto [fields, afterFields] = pieces(line, kFieldSeparator);
  if (fields.size() != 4) {
    return "has " + std::to_string(fields.size()) +
           " fields ended by ||==||; a step needs 4 (log, awaited text, error text, command)";
  }
  if (!afterFields.empty())
    return "text after the last ||==|| would be ignored: " + shown(afterFields);
  static const char* const kFieldNames[] = {"log flag", "awaited text", "error text", "command"};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const std::string field = kFieldNames[f];
    const auto [words, afterWords] = pieces(fields[f], kWordSeparator);
    if (!afterWords.empty()) {
      return "the " + field + " has text not ended by |+|, which would be ignored: " +
             shown(afterWords);
    }
    if (f == 0 && !words.empty() &&
        (words.size() > 1 || words[0].empty() ||
         words[0].find_first_not_of(L"0123456789") != std::wstring::npos))
      return "the log flag must be one number (0 or 1), not " + shown(fields[0]);
    for (std::size_t w = 0; w < words.size(); ++w) {
      const std::wstring& word = words[w];
      if (word.empty() || word[0] != L'#') continue;
      const auto& rules = ScriptWordRules();
      if (std::none_of(rules.begin(), rules.end(),
                       [&](const ScriptWordRule& rule) { return rule.word == word; }))
        return "unknown word " + shown(word) + " in the " + field;
      const bool leading = f == 3 && w == 0;
      if ((word == L"#checkorder" || word == L"#get") && !leading)
        return shown(word) + " must be the first word of the command";
    }
    if (f == 3 && !words.empty() && words[0] == L"#get") {
      const std::wstring count = words.size() > 1 ? words[1] : L"";
      const bool digits = !count.empty() && count.size() <= 9 &&
                          count.find_first_not_of(L"0123456789") == std::wstring::npos;
      if (!digits || std::stoi(count) > kMaxGetLength || words.size() > 2) {
        return "#get needs one byte count from 0 to " + std::to_string(kMaxGetLength) +
               " after it (#get|+|COUNT|+|)";
      }
    }
  }
  return {};
}

void UartApp::SetMultistepProtocolParam(std::list<std::wstring> lines) {
  m_protocolList = std::move(lines);
  m_protocolSteps.clear();
  ForgetScriptScans();
  TranslationParame();
}

void UartApp::TranslationParame() {
  int step = 1;
  for (const std::wstring& line : m_protocolList)
    m_protocolSteps[step++] = TranslationOneItemProtocolToStruct(line);
}

TProtocolInfo UartApp::TranslationOneItemProtocolToStruct(const std::wstring& line) {
  const std::vector<std::wstring> fields = Zemora::StrSplit(line, kFieldSeparator);
  if (fields.size() != 4) {
    LOG(ERROR) << "input " << uart_text::Narrow(line) << " error!";
    return TProtocolInfo{};
  }
  auto translate = [this](const std::vector<std::wstring>& words) {
    std::string text;
    for (const std::wstring& word : words) text += TranslationOneWord(word);
    return text;
  };

  TProtocolInfo info;
  const std::vector<std::wstring> flag = Zemora::StrSplit(fields[0], kWordSeparator);
  info.bLogRecv = !flag.empty() && WstrToBoolType(flag[0]);
  info.okPattern = translate(Zemora::StrSplit(fields[1], kWordSeparator));
  info.errorPattern = translate(Zemora::StrSplit(fields[2], kWordSeparator));
  const std::vector<std::wstring> command = Zemora::StrSplit(fields[3], kWordSeparator);
  info.order = translate(command);
  if (!command.empty()) {
    info.bCheckOrder = IsCheckProtocol(command[0]);
    info.bGetOrder = IsGetProtocol(command[0]);
  }
  info.getLength = GetProtocolLen(command);
  // The collected text is at most kMaxGetLength bytes: a step asking for more (or a negative
  // count) cannot be honoured, so the line is refused rather than cut short silently.
  if (info.bGetOrder && (info.getLength < 0 || info.getLength > kMaxGetLength)) {
    LOG(ERROR) << "input " << uart_text::Narrow(line) << " error!";
    return TProtocolInfo{};
  }
  return info;
}

std::string UartApp::TranslationOneWord(const std::wstring& word) {
  if (word.empty() || word[0] != L'#') return uart_text::Narrow(word);

  if (word == L"#ddrstartaddrnoprefix") {
    // The address without its first two characters, the "0x" of a hexadecimal address.
    return m_strDdrStartAddr.size() < 2 ? std::string()
                                        : uart_text::Narrow(m_strDdrStartAddr.substr(2));
  }
  for (const ScriptWordRule& rule : ScriptWordRules()) {
    if (word != rule.word) continue;
    std::array<const std::wstring*, 3> texts{};
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (rule.texts[i] != nullptr) texts[i] = &(this->*rule.texts[i]);
    return uart_text::Narrow(Expand(rule.format, texts));
  }
  return std::string();  // an unknown placeholder stands for nothing
}

bool UartApp::IsCheckProtocol(const std::wstring& word) { return word == L"#checkorder"; }

bool UartApp::IsGetProtocol(const std::wstring& word) { return word == L"#get"; }

int UartApp::GetProtocolLen(const std::vector<std::wstring>& words) {
  if (words.size() < 2 || words[0] != L"#get") return 0;
  return Wtoi(words[1]);
}

bool UartApp::WstrToBoolType(const std::wstring& text) { return Wtoi(text) > 0; }

bool UartApp::SetSubregionEnd(unsigned int byte, std::string& reply, bool& ok) {
  const int stepCount = static_cast<int>(m_protocolSteps.size());
  AppendScriptRecvData(byte);

  if (!m_bWaitCheckReply && !m_bWaitGet && m_iCurrentStep > stepCount) {
    reply = TakeGetData();
    ok = true;
    InitMultiyStpesMemberVariable();
    ForgetScriptScans();
    return true;
  }

  // While a reply is awaited past the last step, an empty step stands in.
  TProtocolInfo& step = m_protocolSteps[m_iCurrentStep];
  bool ended = false;

  if (!step.errorPattern.empty() &&
      FindText(m_errorScan, step.errorPattern) != std::string::npos) {
    ok = false;
    LOG(ERROR) << "find error pattern [" << step.errorPattern << "]!";
    LogScriptRecvData();
    return true;
  }

  if (!m_bWaitCheckReply && !m_bWaitGet && m_iCurrentStep <= stepCount &&
      FindText(m_okScan, step.okPattern) != std::string::npos) {
    if (step.bLogRecv) LogScriptRecvData();
    if (step.bGetOrder) {
      if (!m_bGetCollected) {
        m_bWaitGet = true;
        m_bGetDone = false;
      } else {
        ++m_iCurrentStep;
      }
    } else {
      WriteData(step.order.data(), static_cast<int>(step.order.size()));
      if (step.bCheckOrder) {
        m_bWaitCheckReply = true;
        m_bCheckReplied = false;
      }
      ++m_iCurrentStep;
    }
  }

  if (m_bWaitCheckReply && !m_bCheckReplied) {
    const std::size_t mark = FindText(m_replyScan, kDigestMark);
    if (mark != std::string::npos && m_strRecvData.size() == mark + kDigestReplySpan) {
      const std::string digest = m_strRecvData.substr(mark + kDigestMark.size(), kDigestLength);
      if (!TestCheck(digest)) {
        ok = false;
        ended = true;
        LOG(ERROR) << "TestCheck error !";
        LogScriptRecvData();
      }
      m_bCheckReplied = true;
      m_bWaitCheckReply = false;
    }
  }

  // A get step keeps its number while its data is awaited, so `step` is still that step here.
  if (m_bWaitGet && !m_bGetDone &&
      m_strRecvData.size() >= static_cast<std::size_t>(std::max(step.getLength, 0))) {
    const std::string taken =
        m_strRecvData.substr(0, static_cast<std::size_t>(std::max(step.getLength, 0)));
    StoreGetData(taken.substr(0, std::strlen(taken.c_str())));
    m_bGetDone = true;
    m_bGetCollected = true;
    m_bWaitGet = false;
    if (m_iCurrentStep == stepCount) ++m_iCurrentStep;
  }

  const int dealt = m_xmoderm.XmodermDeal(byte);
  // The byte that ended a file is no failure; in the receiver role 0 is a rejected frame.
  if (dealt == TarvikXmoderm::kDealFailed) {
    ok = false;
    ended = true;
    LOG(ERROR) << "XmodermDeal error !";
    LogScriptRecvData();
  }
  return ended;
}

bool UartApp::TestCheck(const std::string& digest) {
  std::vector<unsigned char> content;
  unsigned int length = 0;
  if (!ReadFileContext(content, length)) {
    LOG(ERROR) << "ReadFileContext error !";
    return false;
  }
  char computed[file_digest::kMd5TextSize];
  file_digest::CalBufferMd5(content.data(), length, computed);
  content.clear();
  content.shrink_to_fit();
  if (Upper(digest) != Upper(computed)) {
    LOG(ERROR) << "MD5 check error, get from Tarvik is [" << digest << "], cal file is["
               << computed << "]";
    return false;
  }
  return true;
}

namespace {

// A problem with the script's file, in a box titled "错误".
void ShowFileProblem(Zemora::MessageId id, const std::wstring& shown) {
  Zemora::Message message = Zemora::MakeMessage(id, {shown});
  message.text = uart_text::FitMessageBuffer(std::move(message.text));
  Zemora::ShowMessage(message, Zemora::MakeMessage(Zemora::MessageId::TitleError),
                      Zemora::MessageIcon::Error);
}

}  // namespace

bool UartApp::ReadFileContext(std::vector<unsigned char>& buffer, unsigned int& length) {
  const std::wstring shown = uart_text::PathAsShown(m_strXmodermOperFile);
  const std::filesystem::path native(Zemora::path::to_native(m_strXmodermOperFile));
  std::error_code ec;
  if (m_strXmodermOperFile.empty() || !std::filesystem::exists(native, ec)) {
    ShowFileProblem(Zemora::MessageId::ScriptFileMissing, shown);
    return false;
  }
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(native.c_str(), "rb"));
  const std::uintmax_t size = file ? std::filesystem::file_size(native, ec) : 0;
  // Sizes are 32-bit here: a larger file cannot be compared whole, so it counts as unreadable.
  if (!file || ec || size > UINT_MAX) {
    ShowFileProblem(Zemora::MessageId::ScriptFileOpenFailed, shown);
    return false;
  }
  buffer.assign(static_cast<std::size_t>(size), 0);
  std::size_t got = 0;
  while (got < buffer.size()) {
    const std::size_t n = std::fread(buffer.data() + got, 1, buffer.size() - got, file.get());
    if (n == 0) break;
    got += n;
  }
  // A file that shrank while it was read is digested as read.
  buffer.resize(got);
  length = static_cast<unsigned int>(got);
  return true;
}

void UartApp::ForgetScriptScans() {
  m_okScan = TextScan{};
  m_errorScan = TextScan{};
  m_replyScan = TextScan{};
}

void UartApp::AppendScriptRecvData(unsigned int byte) {
  m_strRecvData.push_back(static_cast<char>(byte & 0xFF));
  if (m_strRecvData.size() <= kRecvDataCap) return;
  // Log the oldest half and keep the newest: the texts a step waits for are at the end. The
  // logging library cuts long records, so the dropped text goes out in pieces.
  const std::size_t drop = m_strRecvData.size() - kRecvDataCap / 2;
  const std::size_t shown = ::strnlen(m_strRecvData.data(), drop);
  for (std::size_t at = 0; at < shown; at += kLogPiece) {
    LOG(INFO) << "[uart recv]::"
              << std::string_view(m_strRecvData.data() + at, std::min(kLogPiece, shown - at));
  }
  m_strRecvData.erase(0, drop);
  ForgetScriptScans();
  ForgetPatternScans();
}

void UartApp::LogScriptRecvData() {
  WriteRecvDataToLog();
  ForgetScriptScans();
}
