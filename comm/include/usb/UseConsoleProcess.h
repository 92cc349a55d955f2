#pragma once
// Runs one external command-line utility at a time (the DFU utility), captures what it writes to
// its standard output and standard error, and turns that text into a verdict, a device listing, a
// partition listing or a device state.
//
// Every operation is synchronous on the caller's thread. TerminateProcess may be called from any
// other thread while an operation runs: it ends the child at once and the operation fails.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zemora/export.h"

// Status callback of the DFU engine: operator text in the ANSI code page; the flag is true for a
// progress report ("当前进度::" followed by the five characters of the figure) and false otherwise.
// A callable, so that a host binds each engine to the device it burns.
using OperStatusCallbackFunc = std::function<void(const std::string& text, bool isProgress)>;

class ZEM_EXPORT UseConsoleProcess {
 public:
  // Capture buffer size; output beyond it is dropped.
  static constexpr size_t kContentSize = 2072576;
  // Largest partition-listing command line, in characters with its terminator.
  static constexpr size_t kSubinfoOrderSize = 128;

  UseConsoleProcess();
  // Ends and collects a child that is still recorded.
  ~UseConsoleProcess();
  UseConsoleProcess(const UseConsoleProcess&) = delete;
  UseConsoleProcess& operator=(const UseConsoleProcess&) = delete;

  // True when the child exits with 0, its output lacks the error pattern (when given) and holds
  // the ok pattern. Capture ends early once the ok pattern has been seen. Without an ok pattern the
  // result is always false.
  bool ExexcuteProcessNoNamePipeSync(const std::wstring& order, const std::wstring& okPattern,
                                     const std::wstring& errorPattern);
  // Appends to items every text between an occurrence of itemMarker and the next double quote
  // (a repeat of the item appended just before is left out). Returns the number appended; 0 on
  // any failure. Capture ends early once stopPattern has been seen.
  int GetDeviceInfo(const std::wstring& order, const std::wstring& itemMarker,
                    const std::wstring& stopPattern, std::vector<std::wstring>& items);
  // Lists the alternate settings of one device with "dfu-util.exe -p PATH -l" and stores each
  // setting's name with its number. Returns the number of listing lines parsed; 0 on any failure,
  // including a device path too long for the command line.
  int GetFlashItemSubinfo(const std::wstring& devPath, const std::wstring& stopPattern,
                          std::map<std::wstring, std::wstring>& subinfo);
  // 1, 2 or 3 for the first of the patterns seen (tested in that order after every read), 0 when
  // none was seen, -1 when the run could not be made.
  int GetDevStatus(const std::wstring& order, const std::wstring& pattern1,
                   const std::wstring& pattern2, const std::wstring& pattern3);

  // Ends the running child at once, and with it the capture; the operation then fails. Nothing
  // happens when no child runs. Any thread.
  void TerminateProcess();
  // True while a child of this runner is running.
  bool HasProcess() const;

  // Settings; written by the engine between runs.
  void SetOperStatusCallbackFunc(OperStatusCallbackFunc callback) {
    m_operStatusCallback = std::move(callback);
  }
  // Empty polls in a row tolerated before capture ends (a negative value skips capture).
  void SetPipeSpyUponTimes(int times) { m_iPipeSpyUponTimes = times; }
  // Sleep after an empty poll, in ms, for steps and the partition listing.
  void SetPipeSpyUponBetweenTime(int ms) { m_iPipeSpyUponBetweenTime = ms; }
  // Sleep after an empty poll, in ms, for the device listing and the status query.
  void SetGetDevInfoBetweenTime(int ms) { m_iGetDevInfoBetweenTime = ms; }
  int GetPipeSpyUponTimes() const { return m_iPipeSpyUponTimes; }
  int GetPipeSpyUponBetweenTime() const { return m_iPipeSpyUponBetweenTime; }
  int GetGetDevInfoBetweenTime() const { return m_iGetDevInfoBetweenTime; }

 private:
  enum class Operation { Execute, DeviceInfo, FlashSubinfo, DevStatus };

  // Process id of the running child, 0 when none; guarded by m_processLock.
  struct ProcessInfo {
    int pid = 0;
  };

  // The run skeleton shared by the four operations. onChunk is called after every read with the
  // offset where the new bytes start and returns true to end capture. With keepLateOutput, what
  // the child writes after capture has ended is added to the captured text instead of dropped.
  // Returns false when the run could not be made (after logging); exitCode is set otherwise.
  bool Run(Operation operation, const std::wstring& order,
           const std::function<bool(size_t chunkStart)>& onChunk, bool keepLateOutput,
           uint32_t& exitCode);
  std::string CapturedText() const;
  void RecordProcess(int pid);
  void ForgetProcess();

  std::unique_ptr<char[]> m_pContent;
  OperStatusCallbackFunc m_operStatusCallback = nullptr;
  int m_iPipeSpyUponTimes = 2;
  int m_iPipeSpyUponBetweenTime = 700;
  ProcessInfo m_processInfo;
  int m_iGetDevInfoBetweenTime = 100;
  mutable std::mutex m_processLock;
  // Set by TerminateProcess: the running capture ends at once instead of waiting for silence.
  std::atomic<bool> m_bTerminated{false};
  size_t m_contentLength = 0;
};
