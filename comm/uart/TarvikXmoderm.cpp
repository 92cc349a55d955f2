#include "uart/TarvikXmoderm.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <utility>

#include "message_text.h"
#include "uart/Crc16.h"
#include "zemora/code_page.h"
#include "zemora/path.h"
#include "zemora/sinks.h"

namespace {

constexpr unsigned char SOH = 0x01;
constexpr unsigned char STX = 0x02;
constexpr unsigned char EOT = 0x04;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;
constexpr unsigned char CAN = 0x18;
constexpr unsigned char CRC_REQUEST = 'C';
constexpr unsigned char SKIP_REQUEST = 'N';
constexpr unsigned char FILL = 0x1A;

// Header, block number and its complement before the payload, two CRC bytes after it.
constexpr int kFrameOverhead = 5;
// NAKs since the last ACK that repeat a packet; the next one abandons the file.
constexpr int kMaxRetries = 30;
// Failed writes in a row after which a received frame is given up.
constexpr int kMaxWriteStalls = 3;
// NAKs to the EOT that ends a file that bring it again; receivers NAK a first EOT to make sure.
constexpr int kMaxEndRepeats = 10;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

std::string Ansi(const std::wstring& text) { return Zemora::Unicode_to_ANSI(text); }

// The file system's name for a path; a path ends at its first NUL, as the C calls would read it.
std::string NativePath(const std::wstring& path) {
  return Zemora::path::to_native(path.substr(0, path.find(L'\0')));
}

}  // namespace

TarvikXmoderm::TarvikXmoderm() { Init(); }

TarvikXmoderm::~TarvikXmoderm() = default;

void TarvikXmoderm::Init() {
  RestUportPar();
  std::memset(m_packageBuffer, 0, sizeof m_packageBuffer);
  m_pFunWriteDatae = nullptr;
  m_iRecvIndex = 0;
  m_pFileBuffer.reset();
  m_sharedFile.reset();
  m_fileData = nullptr;
  m_fileSize = 0;
  m_xmodermRole = XMODERM_SEND;
  m_wPackageHead = STX;
  m_wPackageSize = 1024;
  m_wLastPackageLen = 0;
  m_strTransferFile.clear();
  m_iPort = 0;
  m_bItemFinished = false;
  m_strStartFlag.clear();
  m_iEotTimes = 0;
  m_bLastFileSkipped = false;
  m_bAnswered = false;
  m_bRestartDue = false;
  m_bEndPending = false;
  m_bEndConfirmed = false;
  m_iEndRepeats = 0;
  ResetReceiver();
}

void TarvikXmoderm::ResetReceiver() {
  m_iRecvIndex = 0;
  m_wRecvFrameSize = 0;
  m_byLastGoodBlock = 0;
  m_bHaveGoodBlock = false;
  m_bRecvCancelled = false;
  m_receivedBytes = 0;
}

void TarvikXmoderm::SetXmodermRole(XMODERMROLE role) { m_xmodermRole = role; }

void TarvikXmoderm::SetXmodermPackageSize(XMODERMPACKAGE size) {
  if (size == XMODERM_PACKAGE_1K) {
    m_wPackageHead = STX;
    m_wPackageSize = 1024;
  } else {
    m_wPackageHead = SOH;
    m_wPackageSize = 128;
  }
}

void TarvikXmoderm::SetTransferFile(const std::wstring& path) {
  m_strTransferFile = path;
  m_sharedFile.reset();
}

void TarvikXmoderm::SetTransferBytes(SharedFile bytes) { m_sharedFile = std::move(bytes); }

bool TarvikXmoderm::OpenTransferFile(const std::wstring& path) {
  m_strTransferFile = path;
  Zemora::OutputDebugPrintf("%s %s\n", "OpenTransferFile", Ansi(path).c_str());
  return ReadSendFile(path);
}

void TarvikXmoderm::StartXmodermTransfer() { m_iTransferState = 0; }

int TarvikXmoderm::XmodermDeal(unsigned int byte) {
  const auto b = static_cast<unsigned char>(byte & 0xFF);
  if (m_xmodermRole == XMODERM_SEND) {
    const bool ok = XmodermSendFile(b);
    if (m_bItemFinished) return kDealFileFinished;
    return ok ? kDealGoingOn : kDealFailed;
  }
  if (m_bRecvCancelled) return kRecvCancelled;
  const bool good = XmodermRecvFile(b);
  if (m_bRecvCancelled) return kRecvCancelled;
  return good ? 1 : 0;
}

void TarvikXmoderm::SetWriteDataCallFunc(WriteDataCallFunc func) {
  m_pFunWriteDatae = std::move(func);
}

void TarvikXmoderm::SendCheckStyle() {
  if (m_pFunWriteDatae != nullptr) {
    const char request = static_cast<char>(CRC_REQUEST);
    m_pFunWriteDatae(m_iPort, &request, 1, 0, 0);
  }
  m_iTransferState = 0;
  ResetReceiver();
}

void TarvikXmoderm::SetPort(int port) { m_iPort = port; }

int TarvikXmoderm::GetPort() { return m_iPort; }

bool TarvikXmoderm::XmodermSendFile(unsigned char b) {
  // The start detector looks at bytes in groups of three; a fourth byte empties it.
  m_strStartFlag.push_back(static_cast<char>(b));
  if (m_strStartFlag.size() > 3) m_strStartFlag.clear();
  m_bItemFinished = false;

  if (b == CRC_REQUEST || b == SKIP_REQUEST) {
    if (m_strStartFlag.size() != 3) return true;
    if (m_strStartFlag == "NNN") {
      ++m_iEotTimes;
      m_bLastFileSkipped = true;
      EndFile();
      Zemora::OutputDebugPrintf("XmodermSendFile detected NNN, skip %s file \n",
                                Ansi(m_strTransferFile).c_str());
      return true;
    }
    if (m_strStartFlag == "CCC" && m_iTransferState == 1 && m_iCheckStyle == CRC_REQUEST) {
      // The file's first packet is out: this run crossed it on the line, unless the receiver
      // goes on asking well after it without answering.
      if (!m_bAnswered && m_now - m_firstPacketAt >= m_restartWait) m_bRestartDue = true;
      return true;
    }
    if (m_strStartFlag == "CCC") {
      Zemora::OutputDebugPrintf("XmodermSendFile detected CCC, start send file \n");
      m_bEndPending = false;
      m_bEndConfirmed = false;
      m_bAnswered = false;
      m_bRestartDue = false;
      m_firstPacketAt = m_now;
      RestUportPar();
      m_bLastFileSkipped = false;
      m_iTransferState = 1;
      m_iLastAnswer = CRC_REQUEST;
      m_iCheckStyle = CRC_REQUEST;
      m_iRetryTimes = 0;
      if (!ReadSendFile(m_strTransferFile)) {
        RestUportPar();
        ShowFailure(Zemora::MakeMessage(Zemora::MessageId::XmodemFileUnreadable,
                                        {uart_text::PathAsShown(m_strTransferFile)}));
        return false;
      }
      if (m_iTransferTimes == 0) {
        // An empty file has no packet: end it at once, as XMODEM senders do.
        m_iEotTimes = 1;
        EndFile();
        return true;
      }
      PackSendData();
      m_iEotTimes = 0;
    }
    return true;
  }

  switch (b) {
    case NAK: {
      if (m_iTransferState == 0) {
        if (m_bEndPending && m_iEndRepeats < kMaxEndRepeats) {
          ++m_iEndRepeats;
          Zemora::OutputDebugPrintf("xmoderm EOT not taken, sent again \n");
          SendEot();
        }
        return true;
      }
      m_bAnswered = true;
      m_bRestartDue = false;
      ++m_iRetryTimes;
      Zemora::OutputDebugPrintf("xmoderm recv NAK \n");
      if (m_iRetryTimes > kMaxRetries) {
        SendEot();
        RestUportPar();
        ShowFailure(Zemora::MakeMessage(Zemora::MessageId::XmodemRetriesExhausted,
                                        {std::to_wstring(m_iPort)}));
        return false;
      }
      if (m_iCheckStyle == CRC_REQUEST) {
        Zemora::OutputDebugPrintf("retry send data, retrytimes = %d \n", m_iRetryTimes);
        SendData(m_packageBuffer, m_wPackageSize + kFrameOverhead);
        return true;
      }
      SendEot();
      RestUportPar();
      ++m_iEotTimes;
      return true;
    }
    case ACK: {
      m_iLastAnswer = ACK;
      m_iRetryTimes = 0;
      if (m_iCheckStyle != CRC_REQUEST && m_bEndPending) {
        m_bEndPending = false;
        m_bEndConfirmed = true;
      }
      if (m_iCheckStyle == CRC_REQUEST) {
        m_bAnswered = true;
        m_bRestartDue = false;
        if (m_iIsSendTimes < m_iTransferTimes) {
          PackSendData();
          return true;
        }
        ++m_iEotTimes;
        EndFile();
        return true;
      }
      if (m_iEotTimes == 2) {
        SendEot();
        RestUportPar();
        m_iEotTimes = 3;
        return true;
      }
      std::memset(m_packageBuffer, 0, sizeof m_packageBuffer);
      return true;
    }
    case CAN:
      Zemora::OutputDebugPrintf("xmoderm recv CAN \n");
      ShowFailure(
          Zemora::MakeMessage(Zemora::MessageId::XmodemCancelled, {std::to_wstring(m_iPort)}));
      RestUportPar();
      return false;
    default:
      Zemora::OutputDebugPrintf("xmoderm recv unknown 0x%02x \n", b);
      if (m_iTransferState == 0) return true;
      ShowFailure(Zemora::MakeMessage(Zemora::MessageId::XmodemUnexpectedState));
      RestUportPar();
      return false;
  }
}

bool TarvikXmoderm::XmodermRecvFile(unsigned char b) {
  m_iTransferState = 1;
  if (m_iRecvIndex == 0) {
    // Senders change the block size within a file (XMODEM-1K senders end with 128-byte blocks):
    // each frame's header says its size.
    if (b != STX && b != SOH) return true;
    m_wRecvFrameSize = b == STX ? 1024 : 128;
  }
  m_packageBuffer[m_iRecvIndex++] = static_cast<char>(b);
  if (m_iRecvIndex < m_wRecvFrameSize + kFrameOverhead) return true;
  m_iRecvIndex = 0;

  const auto number = static_cast<unsigned char>(m_packageBuffer[1]);
  const auto complement = static_cast<unsigned char>(m_packageBuffer[2]);
  bool good = CheckDataPackage() && number == static_cast<unsigned char>(255 - complement);
  if (good) {
    const auto expected = static_cast<unsigned char>(m_byLastGoodBlock + 1);
    if (number != expected) {
      // The sender did not get our ACK and sent the block again: acknowledge, keep one copy.
      if (m_bHaveGoodBlock && number == m_byLastGoodBlock) {
        Zemora::OutputDebugPrintf("xmoderm block %u again, not written twice \n", number);
        const char ack = static_cast<char>(ACK);
        SendData(&ack, 1);
        return true;
      }
      // Any other number means data was lost or reordered: the file cannot be whole.
      Zemora::OutputDebugPrintf("xmoderm block %u where %u was expected, cancelled \n", number,
                                expected);
      const char cancel[] = {static_cast<char>(CAN), static_cast<char>(CAN),
                             static_cast<char>(CAN)};
      SendData(cancel, sizeof cancel);
      m_bRecvCancelled = true;
      return false;
    }
    // A frame whose data could not be stored is refused, so the sender repeats it and nothing
    // acknowledged is lost.
    if (!WriteRecvDataToFile(m_packageBuffer + 3, m_wRecvFrameSize)) {
      Zemora::OutputDebugPrintf("XmodermRecvFile write %s failed \n",
                                Ansi(m_strTransferFile).c_str());
      good = false;
    } else {
      m_byLastGoodBlock = number;
      m_bHaveGoodBlock = true;
      m_receivedBytes += m_wRecvFrameSize;
    }
  }
  const char answer = static_cast<char>(good ? ACK : NAK);
  SendData(&answer, 1);
  return good;
}

bool TarvikXmoderm::CheckDataPackage() {
  const int n = m_wRecvFrameSize;
  const unsigned short crc = crc16_ccitt(m_packageBuffer + 3, n);
  const auto high = static_cast<unsigned char>(m_packageBuffer[n + 3]);
  const auto low = static_cast<unsigned char>(m_packageBuffer[n + 4]);
  return crc == ((high << 8) | low);
}

bool TarvikXmoderm::ReadSendFile(const std::wstring& path) {
  m_fileData = nullptr;
  if (m_sharedFile) {
    // The owner read the file once for every engine: nothing to read, nothing to copy.
    if (m_sharedFile->size() > UINT32_MAX) return false;
    m_pFileBuffer.reset();
    m_fileData = m_sharedFile->data();
    m_fileSize = m_sharedFile->size();
    CountPackets(m_fileSize);
    return true;
  }
  const std::string ansi = Ansi(path);
  const std::string native = NativePath(path);
  std::error_code ec;
  if (!std::filesystem::exists(native, ec)) {
    Zemora::OutputDebugPrintf("ReadSendFile %s m_iTransferTimes file not exist %d \n",
                              ansi.c_str(), m_iTransferTimes);
    return false;
  }
  FileHandle file(std::fopen(native.c_str(), "rb"));
  if (!file) return false;
  const std::uintmax_t size = std::filesystem::file_size(native, ec);
  // The packet counters are 32-bit: a larger file cannot be sent whole.
  if (ec || size > UINT32_MAX) {
    Zemora::OutputDebugPrintf("ReadSendFile %s cannot take the file size \n", ansi.c_str());
    return false;
  }

  m_pFileBuffer.reset();
  m_fileSize = 0;
  try {
    m_pFileBuffer = std::make_unique_for_overwrite<char[]>(size);
  } catch (const std::bad_alloc&) {
    Zemora::OutputDebugPrintf("ReadSendFile %s no memory for %ju bytes \n", ansi.c_str(), size);
    return false;
  }
  CountPackets(size);

  // Never more than the size taken: a file that grows while it is read cannot overrun the
  // buffer, and one that shrinks is refused rather than sent with stale bytes.
  std::size_t got = 0;
  while (got < size) {
    const std::size_t r = std::fread(m_pFileBuffer.get() + got, 1, size - got, file.get());
    if (r == 0) break;
    got += r;
  }
  file.reset();
  if (got != size) {
    Zemora::OutputDebugPrintf("ReadSendFile %s read %zu of %ju bytes \n", ansi.c_str(), got,
                              size);
    m_pFileBuffer.reset();
    m_iTransferTimes = 0;
    m_wLastPackageLen = 0;
    return false;
  }
  m_fileSize = got;
  m_fileData = m_pFileBuffer.get();
  Zemora::OutputDebugPrintf("ReadSendFile %s m_iTransferTimes finished %d \n", ansi.c_str(),
                            m_iTransferTimes);
  return true;
}

void TarvikXmoderm::CountPackets(std::uintmax_t size) {
  const std::uintmax_t n = m_wPackageSize;
  m_iTransferTimes = static_cast<int>(size / n);
  m_wLastPackageLen = static_cast<unsigned short>(size % n);
  if (m_wLastPackageLen != 0) ++m_iTransferTimes;
}

bool TarvikXmoderm::PackSendData() {
  if (m_iIsSendTimes == m_iTransferTimes) {
    Zemora::OutputDebugPrintf("%s %s\n", "PackSendData", "m_iIsSendTimes == m_iTransferTimes");
    return true;
  }
  std::memset(m_packageBuffer, 0, sizeof m_packageBuffer);
  ++m_byPackageNo;  // 255 wraps to 0

  const std::size_t n = m_wPackageSize;
  auto* out = reinterpret_cast<unsigned char*>(m_packageBuffer);
  out[0] = static_cast<unsigned char>(m_wPackageHead);
  out[1] = m_byPackageNo;
  out[2] = static_cast<unsigned char>(255 - m_byPackageNo);

  // The bytes the file still has from this packet's offset; the rest of the payload is fill.
  // Bounded by the buffer, so a packet size changed in the middle of a file cannot read past it.
  const std::size_t offset = static_cast<std::size_t>(m_iIsSendTimes) * n;
  const std::size_t avail = offset < m_fileSize ? std::min(n, m_fileSize - offset) : 0;
  if (avail != 0) std::memcpy(out + 3, m_fileData + offset, avail);
  std::memset(out + 3 + avail, FILL, n - avail);

  const unsigned short crc = crc16_ccitt(m_packageBuffer + 3, static_cast<int>(n));
  out[3 + n] = static_cast<unsigned char>(crc >> 8);
  out[4 + n] = static_cast<unsigned char>(crc & 0xFF);
  SendData(m_packageBuffer, static_cast<int>(n) + kFrameOverhead);
  ++m_iIsSendTimes;
  return true;
}

void TarvikXmoderm::RestUportPar() {
  m_iTransferState = 0;
  m_iLastAnswer = 0;
  m_iCheckStyle = 0;
  m_iRetryTimes = 0;
  m_iTransferTimes = 0;
  m_iIsSendTimes = 0;
  m_byPackageNo = 0;
}

void TarvikXmoderm::SendData(const char* data, int len) {
  if (m_pFunWriteDatae == nullptr) {
    Zemora::OutputDebugPrintf("%s %s\n", "OpenTransferFile", "m_pFunWriteDatae==null");
    return;
  }
  int sent = 0;
  int total = 0;
  if (m_xmodermRole == XMODERM_SEND) GetCurrentSendProcess(sent, total);
  m_pFunWriteDatae(m_iPort, data, len, sent, total);
}

bool TarvikXmoderm::WriteRecvDataToFile(const char* data, int len) {
  const std::string native = NativePath(m_strTransferFile);
  // Where the frame starts, so that a failed write leaves no part of it behind.
  std::error_code ec;
  std::optional<std::uintmax_t> start;
  if (!std::filesystem::exists(native, ec)) {
    start = 0;
  } else if (std::filesystem::is_regular_file(native, ec)) {
    const std::uintmax_t size = std::filesystem::file_size(native, ec);
    if (!ec) start = size;
  }

  FileHandle file(std::fopen(native.c_str(), "ab"));
  if (!file) return false;
  // Unbuffered, so that every failure shows at the write that met it.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  std::size_t done = 0;
  int stalls = 0;
  const auto want = static_cast<std::size_t>(len);
  while (done < want && stalls < kMaxWriteStalls) {
    const std::size_t w = std::fwrite(data + done, 1, want - done, file.get());
    if (w == 0) {
      ++stalls;
      std::clearerr(file.get());
      continue;
    }
    stalls = 0;
    done += w;
  }
  const bool closed = std::fclose(file.release()) == 0;
  const bool ok = done == want && closed;
  if (!ok && start) std::filesystem::resize_file(native, *start, ec);
  return ok;
}

void TarvikXmoderm::GetCurrentSendProcess(int& sent, int& total) {
  sent = m_iIsSendTimes;
  total = m_iTransferTimes;
}

void TarvikXmoderm::SendEot() {
  std::memset(m_packageBuffer, 0, sizeof m_packageBuffer);
  m_packageBuffer[0] = static_cast<char>(EOT);
  SendData(m_packageBuffer, 1);
}

void TarvikXmoderm::EndFile() {
  SendEot();
  m_bItemFinished = true;
  m_bEndPending = true;
  m_bEndConfirmed = false;
  m_iEndRepeats = 0;
  RestUportPar();
}

void TarvikXmoderm::EndOfInput() {
  if (!m_bRestartDue) return;
  m_bRestartDue = false;
  if (m_iTransferState != 1 || m_bAnswered || m_iIsSendTimes != 1) return;
  if (++m_iRetryTimes > kMaxRetries) return;  // the next NAK or the owner's time limit ends it
  Zemora::OutputDebugPrintf("xmoderm first packet asked for again \n");
  SendData(m_packageBuffer, m_wPackageSize + kFrameOverhead);
  m_firstPacketAt = m_now;
}

void TarvikXmoderm::ShowFailure(Zemora::Message message) {
  message.text = uart_text::FitMessageBuffer(std::move(message.text));
  m_strLastFailure = message.text;
  m_lastFailure = std::move(message);
  if (m_bKeepFailures) return;
  Zemora::ShowMessage(m_lastFailure, Zemora::MakeMessage(Zemora::MessageId::TitleNotice),
                      Zemora::MessageIcon::None);
}
