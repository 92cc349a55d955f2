#pragma once
// Byte-driven XMODEM-CRC sender and receiver. The owner hands in every byte received from the
// line, one call per byte; everything the engine sends goes out through the write callback
// within that call. No thread, no timer, no port: the peer's own repetitions drive every retry.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zemora/export.h"
#include "zemora/message.h"

// Where every byte the engines send goes: port number, bytes, their count, packets of the current
// file sent so far and packets in total (both 0 for writes that are not part of a file sent).
// The bytes are valid only during the call: take or copy them before returning. A callable, so
// that a host binds each engine to its own port's owner (a plain function still converts).
using WriteDataCallFunc = std::function<void(int iPort, const char* pData, int iLen,
                                             int iSendTimes, int iTotalTimes)>;

class ZEM_EXPORT TarvikXmoderm {
 public:
  // Fixed underlying type: hosts may pass any int value, as the comments below allow.
  enum XMODERMROLE : int {
    XMODERM_SEND = 0,
    XMODERM_RECV = 1,  // any non-zero value receives as well
  };
  enum XMODERMPACKAGE : int {
    XMODERM_PACKAGE_128 = 0,  // any value other than 1 selects 128-byte packets
    XMODERM_PACKAGE_1K = 1,
  };

  // Results of XmodermDeal in the sender role.
  static constexpr int kDealFailed = 0;
  static constexpr int kDealGoingOn = 1;
  static constexpr int kDealFileFinished = 2;
  // Result of XmodermDeal in the receiver role when the sender skipped or reordered a block:
  // the engine has cancelled the transfer (CAN CAN CAN) and takes no more frames.
  static constexpr int kRecvCancelled = -1;

  TarvikXmoderm();
  ~TarvikXmoderm();
  // The engine owns the loaded file and is the state of one port's line: it is neither copied
  // nor moved (two engines must never release one buffer).
  TarvikXmoderm(const TarvikXmoderm&) = delete;
  TarvikXmoderm& operator=(const TarvikXmoderm&) = delete;

  void SetXmodermRole(XMODERMROLE role);
  // 1 selects 1024-byte packets (STX), any other value 128-byte packets (SOH).
  void SetXmodermPackageSize(XMODERMPACKAGE size);
  // Sender: the file sent at the next start; receiver: the file received data is appended to.
  void SetTransferFile(const std::wstring& path);
  // Sender: the bytes of the file to send, read once by the owner and shared read-only by every
  // engine that sends them; the next start sends these instead of reading the transfer file
  // (null: read the file). Naming a transfer file forgets them.
  using SharedFile = std::shared_ptr<const std::vector<char>>;
  void SetTransferBytes(SharedFile bytes);
  // Names the file and loads it at once; false when it cannot be read.
  bool OpenTransferFile(const std::wstring& path);
  // The sender waits for the receiver's start request.
  void StartXmodermTransfer();
  // One received byte (its low eight bits). Sender: 0 failed (the operator has been told),
  // 1 going on, 2 this byte ended the current file (sent or skipped by the receiver).
  // Receiver: 1 byte stored, frame accepted or a repeat of the last good block acknowledged (not
  // written again), 0 frame rejected (NAK), kRecvCancelled for an unexpected block number. Each
  // frame's size comes from its header byte (STX 1024, SOH 128); a byte between frames that is
  // neither is ignored (EOT and CAN are the owner's to handle).
  int XmodermDeal(unsigned int byte);
  // Receiver: true while a frame has begun and is not complete yet.
  bool ReceivingFrame() const { return m_iRecvIndex != 0; }
  // Receiver: data bytes written since the last start request.
  std::size_t ReceivedBytes() const { return m_receivedBytes; }
  void SetWriteDataCallFunc(WriteDataCallFunc func);
  // Receiver: asks the sender to start in CRC mode and begins a new transfer (block 1 next).
  void SendCheckStyle();
  void SetPort(int port);
  int GetPort();
  // Sender: the last file ended because the receiver asked to skip it (nothing of it was sent).
  bool LastFileSkipped() const { return m_bLastFileSkipped; }
  // Sender: the receiver acknowledged the EOT that ended the last file. A NAK to that EOT brings
  // it again (a few times); the next start request forgets it.
  bool EndConfirmed() const { return m_bEndConfirmed; }

  // Sender, keeping in step with a receiver that repeats its start request until the first
  // packet reaches it: start requests that arrive once a file's first packet is out are runs that
  // crossed it on the line and are not answered. Only a receiver that goes on asking for longer
  // than the restart wait after the first packet, with no answer to it, gets it once more, and
  // only when the owner says that it has handed in all the bytes that had arrived (an answer
  // behind the request in the same read means the packet did arrive).
  using Clock = std::chrono::steady_clock;
  // When the bytes handed in next arrived; without it the engine never repeats a first packet.
  void SetNow(Clock::time_point now) { m_now = now; }
  void SetRestartWait(std::chrono::milliseconds wait) { m_restartWait = wait; }
  // Every byte that had arrived was handed in: a first packet the receiver still asks for goes
  // out again now.
  void EndOfInput();
  // Sender failures go to the operator through the process's message sink (the default), or,
  // kept, only to LastFailure, for an owner that reports them itself.
  void KeepFailures(bool keep) { m_bKeepFailures = keep; }
  // The text of the last sender failure ("" when none yet).
  const std::wstring& LastFailure() const { return m_strLastFailure; }
  // The same with its message id and arguments.
  const Zemora::Message& LastFailureMessage() const { return m_lastFailure; }

 private:
  void Init();
  bool XmodermSendFile(unsigned char byte);
  bool XmodermRecvFile(unsigned char byte);
  bool CheckDataPackage();
  bool ReadSendFile(const std::wstring& path);
  // The file's packets (m_iTransferTimes) and the payload of its last one (m_wLastPackageLen).
  void CountPackets(std::uintmax_t size);
  bool PackSendData();
  void RestUportPar();
  void SendData(const char* data, int len);
  bool WriteRecvDataToFile(const char* data, int len);
  void ResetReceiver();
  void GetCurrentSendProcess(int& sent, int& total);

  // Sender helpers: one control byte out of the packet buffer, the end of the current file (EOT,
  // finished, counters reset), and the operator message.
  void SendEot();
  void EndFile();
  void ShowFailure(Zemora::Message message);

  static constexpr std::size_t kPackageBufferSize = 1030;

  int m_iTransferState;
  char m_packageBuffer[kPackageBufferSize];
  WriteDataCallFunc m_pFunWriteDatae;
  int m_iRecvIndex;
  std::unique_ptr<char[]> m_pFileBuffer;
  XMODERMROLE m_xmodermRole;
  unsigned short m_wPackageHead;
  unsigned short m_wPackageSize;
  int m_iCheckStyle;
  int m_iLastAnswer;
  int m_iRetryTimes;
  int m_iTransferTimes;
  int m_iIsSendTimes;
  unsigned short m_wLastPackageLen;
  unsigned char m_byPackageNo;
  std::wstring m_strTransferFile;
  int m_iPort;
  bool m_bItemFinished;
  std::string m_strStartFlag;
  int m_iEotTimes;
  bool m_bLastFileSkipped = false;
  bool m_bKeepFailures = false;
  std::wstring m_strLastFailure;
  Zemora::Message m_lastFailure;
  std::size_t m_fileSize;  // bytes of the file being sent
  SharedFile m_sharedFile;           // the owner's copy of the file, when it gave one
  const char* m_fileData = nullptr;  // the file being sent: m_pFileBuffer or m_sharedFile
  // Receiver: payload size of the frame being received, the last block written, whether there
  // is one, whether the transfer was cancelled, and the bytes written.
  unsigned short m_wRecvFrameSize;
  unsigned char m_byLastGoodBlock;
  bool m_bHaveGoodBlock;
  bool m_bRecvCancelled;
  std::size_t m_receivedBytes;
  // Sender: the receiver answered the current file's packets at least once; it asked for the
  // first packet again after the restart wait; the EOT that ended the last file awaits its ACK,
  // was acknowledged, and was repeated this often for NAKs.
  bool m_bAnswered = false;
  bool m_bRestartDue = false;
  bool m_bEndPending = false;
  bool m_bEndConfirmed = false;
  int m_iEndRepeats = 0;
  Clock::time_point m_now{};
  Clock::time_point m_firstPacketAt{};
  std::chrono::milliseconds m_restartWait{1000};
};

// The role and packet size by their own names too, as hosts and UartApp use them.
using XMODERMROLE = TarvikXmoderm::XMODERMROLE;
using XMODERMPACKAGE = TarvikXmoderm::XMODERMPACKAGE;
// Spelled out rather than `using enum`, which clang takes for no declaration at all in calls.
inline constexpr XMODERMROLE XMODERM_SEND = TarvikXmoderm::XMODERM_SEND;
inline constexpr XMODERMROLE XMODERM_RECV = TarvikXmoderm::XMODERM_RECV;
inline constexpr XMODERMPACKAGE XMODERM_PACKAGE_128 = TarvikXmoderm::XMODERM_PACKAGE_128;
inline constexpr XMODERMPACKAGE XMODERM_PACKAGE_1K = TarvikXmoderm::XMODERM_PACKAGE_1K;
