#pragma once
// Per-port UART engine. The host installs a write callback and the port number, names the file,
// and hands in every byte received on the port; the engine answers through the callback within
// the same call. No thread, timer or lock inside: one object is driven by one thread at a time.
//
// Three ways to drive it:
//   UartDeal                  plain XMODEM transfer of the named file
//   DownloadFileByXmodermEnd  answers a boot menu with a key, transfers, ends at a text
//   SetSubregionEnd           scripted console dialogue (see SetMultistepProtocolParam)
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "uart/Crc16.h"
#include "uart/ProtocolInfo.h"
#include "uart/TarvikXmoderm.h"
#include "zemora/export.h"

class ZEM_EXPORT UartApp {
 public:
  // The role and packet size by UartApp's name too (UartApp::XMODERM_RECV), spelled out as in
  // TarvikXmoderm.h.
  static constexpr XMODERMROLE XMODERM_SEND = TarvikXmoderm::XMODERM_SEND;
  static constexpr XMODERMROLE XMODERM_RECV = TarvikXmoderm::XMODERM_RECV;
  static constexpr XMODERMPACKAGE XMODERM_PACKAGE_128 = TarvikXmoderm::XMODERM_PACKAGE_128;
  static constexpr XMODERMPACKAGE XMODERM_PACKAGE_1K = TarvikXmoderm::XMODERM_PACKAGE_1K;

  UartApp();
  explicit UartApp(XMODERMROLE role);
  virtual ~UartApp();
  // One object is the state of one port; the embedded engine owns the loaded file, so the
  // object is neither copied nor moved.
  UartApp(const UartApp&) = delete;
  UartApp& operator=(const UartApp&) = delete;

  void SetWriteDataCallFunc(WriteDataCallFunc func);
  void SetPort(int port);
  int GetPort();
  void SetCommProtocal(XMODERMROLE role);
  // 1 selects 1024-byte packets, any other value 128-byte packets.
  void SetXmodermPackageSize(XMODERMPACKAGE size);
  void SetXmodermOperFile(std::wstring path);
  // Pattern-driven mode: the file, the text behind the boot-menu key, a text that must also have
  // arrived before the key is sent, and the text that ends the download.
  void SetXmodermParam(std::wstring path, std::wstring menuPattern, std::wstring promptPattern,
                       std::wstring endPattern);
  // Texts the script's words expand to; set them before SetMultistepProtocolParam.
  void SetSubregionOrder(std::wstring order);
  void SetDddrStartAddr(std::wstring addr);
  void SetFlashItemName(std::wstring name);
  void SetFlashItemStartAddr(std::wstring addr);
  void SetFlashItemSize(std::wstring size);
  // Script mode: stores the lines and translates them into steps 1..N.
  void SetMultistepProtocolParam(std::list<std::wstring> lines);
  // What is wrong with a script line, empty when nothing is: a line the engine would drop (not
  // four fields, a get count it cannot honour), text it would ignore (after the last separator
  // of a field or of the line), a placeholder it does not know, or a digest or get word that
  // is not the command's first word. Hosts check a whole script before the first byte is sent.
  static std::string ScriptLineProblem(const std::wstring& line);

  // Plain XMODEM: 0 the transfer failed, 1 going on, 2 this byte finished the current file
  // (returned once per file). In the receiver role as TarvikXmoderm::XmodermDeal: 1 stored,
  // accepted or a repeated block acknowledged, 0 frame rejected, kRecvCancelled for a skipped block.
  int UartDeal(unsigned char byte);
  // Pattern-driven mode: true (and done set) once the end text has arrived.
  bool DownloadFileByXmodermEnd(unsigned int byte, bool& done);
  // Script mode: true once the script has ended, ok telling whether it succeeded; on success
  // reply holds what a get step collected.
  bool SetSubregionEnd(unsigned int byte, std::string& reply, bool& ok);
  // Reserved: ignore their arguments, change nothing and return false.
  bool DownloadFileByNandEnd(unsigned int byte, bool& done);
  bool DownloadFileByUbiEnd(unsigned int byte, bool& done);
  // Only adds the byte to the receive buffer that the pattern and script modes search.
  void CommDataTransmission(unsigned int byte);
  // Resets the pattern and script state; keeps the file, the receive buffer, the callback, the
  // port, the role, the packet size and the transfer engine.
  void ResetBusinessControlVariable();

  // Script mode: the most reply bytes a get step may collect (a longer get step is refused as
  // a malformed line), and the receive buffer's cap (past it the oldest half is logged as a
  // "[uart recv]::" record and dropped, so that a script waiting for ever cannot exhaust memory).
  static constexpr int kMaxGetLength = 128;
  static constexpr std::size_t kRecvDataCap = std::size_t{1} << 20;

 protected:
  std::wstring m_strXmodermOperFile;
  std::wstring m_strMenuPattern;
  std::wstring m_strPromptPattern;
  std::wstring m_strEndPattern;
  int m_iMenuPos;
  int m_iPromptPos;
  bool m_bMenuSent;
  std::list<std::wstring> m_protocolList;
  std::map<int, TProtocolInfo> m_protocolSteps;
  std::wstring m_strSubregionOrder;
  std::wstring m_strDdrStartAddr;
  std::wstring m_strFlashItemName;
  std::wstring m_strFlashItemStartAddr;
  std::wstring m_strFlashItemSize;
  bool m_bCheckReplied;
  bool m_bWaitCheckReply;
  bool m_bGetDone;
  bool m_bWaitGet;
  bool m_bGetCollected;
  // Grows by appending; empty it only through WriteRecvDataToLog, which the searches rely on.
  std::string m_strRecvData;
  int m_iCurrentStep;
  TarvikXmoderm m_xmoderm;
  WriteDataCallFunc m_pWriteDataFunc;

 private:
  // Incremental search of the receive buffer, which only grows between clears: the first
  // occurrence of a text, without scanning the same bytes again on every byte received.
  struct TextScan {
    std::string text;
    std::size_t scanned = 0;                // buffer length already searched without a match
    std::size_t found = std::string::npos;  // first occurrence
  };
  // The same for a pattern set as wide text.
  struct PatternScan {
    std::wstring source;  // the pattern as set
    std::string narrow;   // its narrow form
    TextScan text;
  };

  void Init();
  void WriteData(const char* data, int len);
  // Logs the receive buffer as "[uart recv]::..." and empties it.
  void WriteRecvDataToLog();
  void InitXmodermMemberVariable();
  void InitMultiyStpesMemberVariable();

  // First occurrence of the pattern or text in the receive buffer: -1 or npos while none.
  int FindInRecvData(PatternScan& scan, const std::wstring& pattern);
  std::size_t FindText(TextScan& scan, const std::string& text);
  void ForgetPatternScans();

  // Script mode (defined with the script translation and run). The placeholder words and the
  // texts they expand to.
  struct ScriptWordRule;
  static const std::vector<ScriptWordRule>& ScriptWordRules();
  void TranslationParame();
  TProtocolInfo TranslationOneItemProtocolToStruct(const std::wstring& line);
  std::string TranslationOneWord(const std::wstring& word);
  bool IsCheckProtocol(const std::wstring& word);
  bool IsGetProtocol(const std::wstring& word);
  int GetProtocolLen(const std::vector<std::wstring>& words);
  bool TestCheck(const std::string& digest);
  bool ReadFileContext(std::vector<unsigned char>& buffer, unsigned int& length);
  bool WstrToBoolType(const std::wstring& text);

  PatternScan m_menuScan;
  PatternScan m_promptScan;
  PatternScan m_endScan;

  // Script mode: searches for the step's texts and the digest reply, and the bounded append.
  void ForgetScriptScans();
  void AppendScriptRecvData(unsigned int byte);
  void LogScriptRecvData();

  TextScan m_okScan;
  TextScan m_errorScan;
  TextScan m_replyScan;
};
