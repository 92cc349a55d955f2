/*
 * Runs a serial console session around the transfer engine held in m_xmoderm. Each received byte
 * is appended to m_strRecvData, checked against the configured menu, prompt and end texts, and
 * passed on to the engine. Outgoing bytes go through the write callback, which both this class and
 * the engine hold. Text searches are incremental and their results are cached in PatternScan and
 * TextScan records, so those records are forgotten whenever the buffer is cleared.
 */
#include "uart/UartApp.h"

#include <glog/logging.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "message_text.h"

// Delegates with the send role, so a default-built object transmits files.
UartApp::UartApp() : UartApp(XMODERM_SEND) {}

UartApp::UartApp(XMODERMROLE role) {
  Init();
  m_xmoderm.SetXmodermRole(role);
}

UartApp::~UartApp() = default;

void UartApp::Init() {
  m_strXmodermOperFile.clear();
  m_strRecvData.clear();
  m_pWriteDataFunc = nullptr;
  InitXmodermMemberVariable();
  InitMultiyStpesMemberVariable();
}

// The callback is kept twice: WriteData uses this copy, and the engine gets the moved one for its
// own frames.
void UartApp::SetWriteDataCallFunc(WriteDataCallFunc func) {
  m_pWriteDataFunc = func;
  m_xmoderm.SetWriteDataCallFunc(std::move(func));
}

void UartApp::SetPort(int port) { m_xmoderm.SetPort(port); }

int UartApp::GetPort() { return m_xmoderm.GetPort(); }

void UartApp::SetCommProtocal(XMODERMROLE role) { m_xmoderm.SetXmodermRole(role); }

void UartApp::SetXmodermPackageSize(XMODERMPACKAGE size) { m_xmoderm.SetXmodermPackageSize(size); }

void UartApp::SetXmodermOperFile(std::wstring path) {
  m_strXmodermOperFile = std::move(path);
  m_xmoderm.SetTransferFile(m_strXmodermOperFile);
}

// These patterns are cleared by InitXmodermMemberVariable once a download ends, so they must be
// set again before each download.
void UartApp::SetXmodermParam(std::wstring path, std::wstring menuPattern,
                              std::wstring promptPattern, std::wstring endPattern) {
  m_strXmodermOperFile = std::move(path);
  m_strMenuPattern = std::move(menuPattern);
  m_strPromptPattern = std::move(promptPattern);
  m_strEndPattern = std::move(endPattern);
  m_xmoderm.SetTransferFile(m_strXmodermOperFile);
}

void UartApp::SetSubregionOrder(std::wstring order) { m_strSubregionOrder = std::move(order); }

void UartApp::SetDddrStartAddr(std::wstring addr) { m_strDdrStartAddr = std::move(addr); }

void UartApp::SetFlashItemName(std::wstring name) { m_strFlashItemName = std::move(name); }

void UartApp::SetFlashItemStartAddr(std::wstring addr) {
  m_strFlashItemStartAddr = std::move(addr);
}

void UartApp::SetFlashItemSize(std::wstring size) { m_strFlashItemSize = std::move(size); }

int UartApp::UartDeal(unsigned char byte) {
  // The engine reports the end of a file (2) only from the call that ended it.
  return m_xmoderm.XmodermDeal(byte);
}

// Returns true, with done set, only from the byte that completes the end text; on every other byte
// it returns false and leaves done untouched.
bool UartApp::DownloadFileByXmodermEnd(unsigned int byte, bool& done) {
  m_strRecvData.push_back(static_cast<char>(byte & 0xFF));

  // Searching stops once both texts are found, and the cached scans keep their positions fixed
  // after that.
  if (m_iMenuPos < 0 || m_iPromptPos < 0) {
    m_iMenuPos = FindInRecvData(m_menuScan, m_strMenuPattern);
    m_iPromptPos = FindInRecvData(m_promptScan, m_strPromptPattern);
  }
  // The boot menu prints its key just in front of the entry's text; answer at the first space
  // after both texts were seen.
  if (m_iMenuPos >= 1 && m_iPromptPos >= 0 && !m_bMenuSent && (byte & 0xFF) == 0x20 &&
      static_cast<std::size_t>(m_iMenuPos - 1) < m_strRecvData.size()) {
    const char key[2] = {m_strRecvData[static_cast<std::size_t>(m_iMenuPos - 1)], '\r'};
    WriteData(key, 2);
    m_bMenuSent = true;
  }

  // Every byte reaches the engine, after any menu answer has been written.
  m_xmoderm.XmodermDeal(byte);

  // An empty end text counts as found at 0, so such a download ends on its first byte.
  if (FindInRecvData(m_endScan, m_strEndPattern) >= 0) {
    done = true;
    m_bMenuSent = false;
    // The buffer is logged and cleared before the patterns are reset.
    WriteRecvDataToLog();
    InitXmodermMemberVariable();
    return true;
  }
  return false;
}

bool UartApp::DownloadFileByNandEnd(unsigned int, bool&) { return false; }

bool UartApp::DownloadFileByUbiEnd(unsigned int, bool&) { return false; }

void UartApp::CommDataTransmission(unsigned int byte) {
  m_strRecvData.push_back(static_cast<char>(byte & 0xFF));
}

void UartApp::ResetBusinessControlVariable() {
  InitXmodermMemberVariable();
  InitMultiyStpesMemberVariable();
}

// Nothing is sent when no callback is set; the last two arguments are always 0.
void UartApp::WriteData(const char* data, int len) {
  if (m_pWriteDataFunc != nullptr) m_pWriteDataFunc(GetPort(), data, len, 0, 0);
}

void UartApp::WriteRecvDataToLog() {
  // Only the text up to the first NUL byte is logged, but the whole buffer is cleared.
  const std::size_t shown = std::strlen(m_strRecvData.c_str());
  LOG(INFO) << "[uart recv]::" << std::string_view(m_strRecvData.data(), shown);
  m_strRecvData.clear();
  ForgetPatternScans();
}

void UartApp::InitXmodermMemberVariable() {
  m_strMenuPattern.clear();
  m_strPromptPattern.clear();
  m_strEndPattern.clear();
  m_iMenuPos = -1;
  m_iPromptPos = -1;
  m_bMenuSent = false;
  ForgetPatternScans();
}

void UartApp::InitMultiyStpesMemberVariable() {
  m_protocolList.clear();
  m_protocolSteps.clear();
  m_strSubregionOrder.clear();
  m_strDdrStartAddr.clear();
  m_strFlashItemName.clear();
  m_strFlashItemStartAddr.clear();
  m_strFlashItemSize.clear();
  m_bCheckReplied = false;
  m_bWaitCheckReply = false;
  m_bGetDone = false;
  m_bWaitGet = false;
  m_bGetCollected = false;
  // Script steps are numbered from 1.
  m_iCurrentStep = 1;
}

int UartApp::FindInRecvData(PatternScan& scan, const std::wstring& pattern) {
  // The narrow form is made once per pattern, not on every byte.
  if (pattern != scan.source) {
    scan.source = pattern;
    scan.narrow = uart_text::Narrow(pattern);
  }
  const std::size_t pos = FindText(scan.text, scan.narrow);
  // Returns -1 when the text is absent, otherwise the byte offset of its first occurrence.
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

std::size_t UartApp::FindText(TextScan& scan, const std::string& text) {
  // A new text, or a buffer that was emptied since the last search, means searching afresh.
  if (text != scan.text || m_strRecvData.size() < scan.scanned) {
    scan = TextScan{};
    scan.text = text;
  }
  // Once found, the offset stays fixed, and later bytes cannot change it until the scan is reset.
  if (scan.found != std::string::npos) return scan.found;
  if (text.empty()) return scan.found = 0;
  // Only an occurrence reaching into the bytes added since the last search can be new.
  const std::size_t from = scan.scanned >= text.size() ? scan.scanned - text.size() + 1 : 0;
  scan.found = m_strRecvData.find(text, from);
  scan.scanned = m_strRecvData.size();
  return scan.found;
}

// Called from every path that clears or shortens m_strRecvData.
void UartApp::ForgetPatternScans() {
  m_menuScan = PatternScan{};
  m_promptScan = PatternScan{};
  m_endScan = PatternScan{};
}
