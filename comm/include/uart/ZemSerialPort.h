#pragma once
// The library's own serial port: opens COMn (through the port catalogue) with line settings, runs
// one monitoring thread that delivers every received byte to the owner, and writes buffered data
// on request. Failed system calls are shown to the operator in an "Application Error" box through
// the message sink; the object carries on.
//
// Delivery of received bytes (on the monitoring thread, one call per byte):
//   RESULT_GET_CALLBACK: the owner argument is a ZemSerialRecvFunc, called with the byte;
//   RESULT_GET_MESSAGE:  the owner argument is a ZemSerialPortOwner, whose OnSerialMessage gets
//                        WM_SERIAL_RECV with the byte and the port number.
// Each object keeps its own receiver and write length: two ports never take each other's bytes.
//
// Expected order: OpenSerialPort, StartMonitoring, writes, StopMonitoring, CloseSerivalPort.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zemora/export.h"

namespace serial_line {
class SerialLine;
}

enum RESULT_GET_TYPE {
  RESULT_GET_MESSAGE = 0,
  RESULT_GET_CALLBACK = 1,  // any non-zero value acts the same
};

// WM_USER + 100.
constexpr unsigned int WM_SERIAL_RECV = 0x464;

using ZemSerialRecvFunc = void (*)(unsigned int byte);

// Receiver of the message form.
class ZEM_EXPORT ZemSerialPortOwner {
 public:
  virtual ~ZemSerialPortOwner() = default;
  virtual void OnSerialMessage(unsigned int message, unsigned int byte,
                               unsigned int portNumber) = 0;
};

// The line settings last applied.
struct ZEM_EXPORT ZemSerialDCB {
  enum : std::uint8_t {
    NOPARITY = 0,
    ODDPARITY = 1,
    EVENPARITY = 2,
    MARKPARITY = 3,
    SPACEPARITY = 4
  };
  enum : std::uint8_t { ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2 };
  std::uint32_t BaudRate = 0;
  std::uint8_t ByteSize = 0;
  std::uint8_t Parity = NOPARITY;
  std::uint8_t StopBits = ONESTOPBIT;
};

class ZEM_EXPORT ZemSerialPort {
 public:
  // Event mask bit: deliver received bytes.
  static constexpr std::uint32_t EV_RXCHAR = 0x0001;

  ZemSerialPort();
  // Stops the monitoring thread and closes the port. Not to be called on the monitoring thread.
  ~ZemSerialPort();
  ZemSerialPort(const ZemSerialPort&) = delete;
  ZemSerialPort& operator=(const ZemSerialPort&) = delete;

  // Opens and configures COM portNumber with the settings text
  // "baud=%d parity=%c data=%d stop=%d". 1 when the port could be opened (a settings failure is
  // then reported in the box only), 0 when not (unknown, missing or in use; no box).
  int OpenSerialPort(RESULT_GET_TYPE type, void* owner, unsigned int portNumber,
                     unsigned int baudRate, char parity, unsigned int dataBits,
                     unsigned int stopBits, std::uint32_t eventMask, unsigned int writeBufferSize);

  // 1 when the monitoring thread runs (or already ran), 0 without an open port.
  int StartMonitoring();
  // While suspended, nothing is read or written; always 1.
  int SuspendMonitoring();
  int RestartMonitoring();
  // Ends the monitoring thread (a write in progress is dropped); always 1.
  int StopMonitoring();
  // Stops monitoring and closes the port; 1 when closed or none was open.
  int CloseSerivalPort();

  // Hands length bytes to the monitoring thread, waiting while its previous data is still being
  // written. False (nothing sent) when length exceeds the write buffer, no port is open, or the
  // previous data is still pending without a monitoring thread to write it.
  bool WriteToPort(const char* data, int length);
  // The text without its terminating zero.
  bool WriteToPort(const char* text);

  std::uint32_t GetWriteBufferSize();
  ZemSerialDCB GetDCB();
  int GetPortNO();

  // Probes every port of the catalogue up to COM255 and appends its number to available (it can
  // be opened) or busy (open elsewhere, or no permission). The vectors are appended to.
  static void GetSerialport(std::vector<std::uint16_t>& available,
                            std::vector<std::uint16_t>& busy);

  // No module registration on this platform: trace and return false.
  static bool RegisterSerialportOcx(const wchar_t* modulePath);
  static bool UnRegisterSerialportOcx(const wchar_t* modulePath);

 private:
  static std::uint32_t ThreadProc(ZemSerialPort* port);
  // Bytes read and delivered, -1 when the line failed.
  static long ReceiveChar(ZemSerialPort* port);
  static void WriteChar(ZemSerialPort* port, int length);
  void ProcessErrorMessage(const char* name, const char* text);
  void Deliver(unsigned char byte);
  bool OnMonitorThread() const;

  RESULT_GET_TYPE m_resultGetType = RESULT_GET_MESSAGE;
  std::thread m_hThread;
  // Port I/O: the opening thread, the reader and the writer.
  std::mutex m_csComm;
  std::atomic<int> m_bThreadAlive{0};
  std::atomic<bool> m_bShutdown{false};
  std::unique_ptr<serial_line::SerialLine> m_hComm;
  std::uint32_t m_dwEventMask = 0;
  ZemSerialDCB m_dcb;
  ZemSerialPortOwner* m_pOwner = nullptr;
  ZemSerialRecvFunc m_pFuncRecv = nullptr;
  unsigned int m_nPortNr = 0;
  std::vector<char> m_szWriteBuffer;
  unsigned int m_nWriteBufferSize = 0;

  // Hand-over of the write buffer and the suspension, between callers and the thread.
  std::mutex m_csState;
  std::condition_variable m_cvState;
  int m_nDataLength = 0;
  int m_nWritten = 0;
  bool m_bWritePending = false;
  bool m_bSuspended = false;
  bool m_bLineFailed = false;
  std::atomic<std::thread::id> m_threadId{};
};
