// The console runner: starts the DFU utility, captures its output and judges it.
#include "usb/UseConsoleProcess.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <string_view>

#include "../platform/child_process.h"
#include "command_line.h"
#include "usb/DevicePath.h"
#include "zemora/code_page.h"

namespace {

// Largest read per poll, and the size of the scratch buffer that takes output once the capture is
// full.
constexpr size_t kReadChunk = 1024;

// operation must lie in 0..3, the table's size; the name found here heads every log line of a run.
const char* FunctionName(int operation) {
  static const char* const kNames[] = {
      "UseConsoleProcess::ExexcuteProcessNoNamePipeSync",
      "UseConsoleProcess::GetDeviceInfo",
      "UseConsoleProcess::GetFlashItemSubinfo",
      "UseConsoleProcess::GetDevStatus",
  };
  return kNames[operation];
}

std::string Prefix(int operation) {
  return std::string("in function[") + FunctionName(operation) + "], ";
}

// Looks for a wide pattern in the captured ANSI text. Converting the whole capture after every
// read would cost quadratic time on large outputs, so the pattern's ANSI bytes are searched only
// where the new bytes could complete them, and a byte match is confirmed on the wide text.
class PatternWatch {
 public:
  // Both forms are built once, so each read costs one byte search, and the capture is converted to
  // wide text only when the bytes already match.
  explicit PatternWatch(const std::wstring& pattern)
      : wide_(pattern), ansi_(Zemora::Unicode_to_ANSI(pattern)) {}

  // Example: an ANSI pattern "DONE" (4 bytes) and a chunk starting at 100 give a search from 97,
  // so a match whose first three bytes came with the previous read is still found. An empty
  // pattern never matches, so it never stops a run.
  bool SeenAfter(const char* text, size_t length, size_t chunkStart) const {
    if (wide_.empty() || ansi_.empty()) return false;
    const size_t overlap = ansi_.size() - 1;
    const size_t from = chunkStart > overlap ? chunkStart - overlap : 0;
    if (std::string_view(text, length).find(ansi_, from) == std::string_view::npos) return false;
    std::wstring wide;
    // The byte match is only a hint: the answer comes from searching the whole converted capture.
    Zemora::ANSI_to_Unicode(text, length, wide);
    return wide.find(wide_) != std::wstring::npos;
  }

 private:
  std::wstring wide_;
  std::string ansi_;
};

}  // namespace

// The buffer is zero-filled; nothrow leaves m_pContent null when allocation fails, which
// CapturedText and Run check instead of throwing.
UseConsoleProcess::UseConsoleProcess()
    : m_pContent(new (std::nothrow) char[kContentSize]()) {}

UseConsoleProcess::~UseConsoleProcess() {
  std::lock_guard<std::mutex> lock(m_processLock);
  // A run always collects its child; a child still recorded here belongs to a run that cannot
  // go on, so it is ended (the run's own Child reaps it).
  if (m_processInfo.pid > 0) child_process::Terminate(m_processInfo.pid);
}

// Clearing m_bTerminated here means a stop request made for an earlier child cannot end the new
// run's polling.
void UseConsoleProcess::RecordProcess(int pid) {
  std::lock_guard<std::mutex> lock(m_processLock);
  m_processInfo.pid = pid;
  m_bTerminated = false;
}

// Every path of Run calls this before Child::Reap.
void UseConsoleProcess::ForgetProcess() {
  std::lock_guard<std::mutex> lock(m_processLock);
  m_processInfo.pid = 0;
}

// Setting m_bTerminated makes Run's poll loop end at its next check; Run then still waits for and
// reaps the killed child.
void UseConsoleProcess::TerminateProcess() {
  std::lock_guard<std::mutex> lock(m_processLock);
  // The running thread forgets the id under this lock before it reaps the child, so the id still
  // names our child here.
  if (m_processInfo.pid > 0) {
    child_process::Terminate(m_processInfo.pid);
    m_bTerminated = true;
  }
}

bool UseConsoleProcess::HasProcess() const {
  std::lock_guard<std::mutex> lock(m_processLock);
  return m_processInfo.pid > 0;
}

// Only the first m_contentLength bytes count; the result is empty when the buffer could not be
// allocated.
std::string UseConsoleProcess::CapturedText() const {
  if (!m_pContent) return std::string();
  return std::string(m_pContent.get(), m_contentLength);
}

// Returns false when the pipe, the start, the buffer or a read fails. Once the child is reaped it
// returns true whatever the exit code, which comes back in exitCode. onChunk gets the offset where
// each read's bytes begin and ends polling by returning true.
bool UseConsoleProcess::Run(Operation operation, const std::wstring& order,
                            const std::function<bool(size_t)>& onChunk, bool keepLateOutput,
                            uint32_t& exitCode) {
  const int op = static_cast<int>(operation);
  const std::string prefix = Prefix(op);
  // Reset first, so a run that fails early leaves CapturedText empty rather than showing the
  // previous run's output.
  m_contentLength = 0;

  child_process::Child child;
  int error = 0;
  if (!child.OpenPipe(&error)) {
    const bool prefixed = operation == Operation::DeviceInfo || operation == Operation::DevStatus;
    LOG(ERROR) << (prefixed ? prefix : std::string()) << "CreatePipe error!";
    return false;
  }
  const std::string ansiOrder = Zemora::Unicode_to_ANSI(order);
  if (!child.Start(command_line::SplitCommandLine(ansiOrder), &error)) {
    LOG(ERROR) << prefix << "CreateProcess " << ansiOrder << " error!";
    return false;
  }
  // From here on, TerminateProcess and the destructor can reach the child.
  RecordProcess(child.Pid());

  // A run that cannot go on ends its child: nobody else would collect it.
  auto abandon = [&]() {
    child.Kill();
    child.WaitExited(nullptr);
    ForgetProcess();
    child.Reap();
  };

  if (!m_pContent) {
    LOG(ERROR) << prefix << "m_pContent is nullptr!";
    abandon();
    return false;
  }
  char* const content = m_pContent.get();
  std::memset(content, 0, kContentSize);
  // One byte stays free so the capture is always NUL-terminated.
  const size_t capacity = kContentSize - 1;
  // Counts every byte read, dropped ones too, so the overflow log reports the size the output
  // needed.
  size_t received = 0;
  bool overflowLogged = false;
  // Once the capture is full, reads land here and are thrown away, which keeps the pipe drained
  // while the child runs.
  char dropped[kReadChunk];

  // Appends what fits, drops the rest and logs the overflow once per run. Example: capacity 10
  // with 8 bytes held and 5 arriving keeps 2, making the length 10, while received grows by 5.
  auto store = [&](const char* data, size_t size) {
    received += size;
    const size_t room = capacity - m_contentLength;
    const size_t kept = std::min(room, size);
    std::memcpy(content + m_contentLength, data, kept);
    m_contentLength += kept;
    if (kept < size && !overflowLogged) {
      LOG(ERROR) << prefix << "m_pContent memery is too short, actual size is [" << kContentSize
                 << "], expect size is [" << received << "]!";
      overflowLogged = true;
    }
  };

  const int pollMs = (operation == Operation::Execute || operation == Operation::FlashSubinfo)
                         ? m_iPipeSpyUponBetweenTime
                         : m_iGetDevInfoBetweenTime;
  // Counts silent intervals in a row; a read resets it. With m_iPipeSpyUponTimes at 3, polling
  // ends after the fourth silent interval; a negative setting skips polling and goes straight to
  // waiting for exit.
  int emptyPolls = 0;
  if (m_iPipeSpyUponTimes >= 0) {
    while (emptyPolls <= m_iPipeSpyUponTimes && !m_bTerminated) {
      size_t available = 0;
      if (!child.Available(&available, &error)) {
        LOG(ERROR) << prefix << "failed PeekNamedPipe, error code is  " << error << "!";
        abandon();
        return false;
      }
      if (available == 0) {
        // The poll interval, cut short when output arrives: silence is measured as before, but
        // a chatty child is never held up by a fixed sleep.
        if (!child.WaitForOutput(pollMs)) ++emptyPolls;
        continue;
      }
      // Taken before the read, so onChunk can search from the new bytes only.
      const size_t chunkStart = m_contentLength;
      const size_t room = capacity - m_contentLength;
      const size_t want = std::min(available, kReadChunk);
      long got;
      // A read is capped by the free room, so a chunk larger than the room fills the capture and
      // the rest arrives on later polls through dropped.
      if (room > 0) {
        got = child.Read(content + m_contentLength, std::min(want, room));
        if (got > 0) {
          received += static_cast<size_t>(got);
          m_contentLength += static_cast<size_t>(got);
        }
      } else {
        got = child.Read(dropped, want);
        if (got > 0) store(dropped, static_cast<size_t>(got));
      }
      if (got <= 0) {
        // The count said bytes were there; a failed read is as bad as a failed peek.
        LOG(ERROR) << prefix << "failed PeekNamedPipe, error code is  " << errno << "!";
        abandon();
        return false;
      }
      emptyPolls = 0;
      // Stopping here does not end the child; it is still waited for below.
      if (onChunk && onChunk(chunkStart)) break;
    }
  }

  // With store, bytes written until the child exits are appended to the capture.
  if (keepLateOutput) {
    child.WaitExited(store);
  } else {
    child.WaitExited(nullptr);
  }
  ForgetProcess();
  exitCode = child.Reap();
  child.ClosePipe();

  // A non-zero exit is only logged; Run still returns true and the caller decides.
  if (exitCode != 0) {
    LOG(ERROR) << prefix << "get dfu-util.exe output is [" << CapturedText() << "]";
    LOG(ERROR) << prefix << "process dfu-util.exe execute error, exit code is " << exitCode;
  }
  return true;
}

// True only when the child exits with 0, errorPattern is empty or absent from the capture, and a
// non-empty okPattern is present. Polling stops as soon as okPattern has arrived, and late output
// is not kept.
bool UseConsoleProcess::ExexcuteProcessNoNamePipeSync(const std::wstring& order,
                                                      const std::wstring& okPattern,
                                                      const std::wstring& errorPattern) {
  const std::string prefix = Prefix(static_cast<int>(Operation::Execute));
  const PatternWatch ok(okPattern);
  // Converted once, on the first call, with the ANSI code page of that moment.
  static const std::string kProgressLabel = Zemora::Unicode_to_ANSI(L"当前进度::");

  auto onChunk = [&](size_t chunkStart) {
    const char* text = m_pContent.get();
    const size_t length = m_contentLength;
    if (m_operStatusCallback != nullptr) {
      // A progress figure is the five characters after a "]" whose fifth is "%" ("  36%").
      for (size_t pos = chunkStart + 1; pos < length; ++pos) {
        if (text[pos] != ']') continue;
        // The length test keeps pos + 5 inside the capture. Example: "]  36%" with "]" at 40 and
        // length 46 reports "  36%" after the label.
        if (length - pos - 1 >= 5 && text[pos + 5] == '%') {
          m_operStatusCallback(kProgressLabel + std::string(text + pos + 1, 5), true);
        }
      }
    }
    return ok.SeenAfter(text, length, chunkStart);
  };

  uint32_t exitCode = 0;
  if (!Run(Operation::Execute, order, onChunk, false, exitCode)) return false;
  if (exitCode != 0) return false;

  // The error pattern is checked first, so a capture holding both patterns fails.
  const std::wstring output = Zemora::ANSI_to_Unicode(CapturedText());
  if (!errorPattern.empty() && output.find(errorPattern) != std::wstring::npos) {
    LOG(ERROR) << prefix << "strOperResult::[" << Zemora::Unicode_to_ANSI(output) << "]"
               << " find strErrorPattern::[" << Zemora::Unicode_to_ANSI(errorPattern) << "]";
    return false;
  }
  if (!okPattern.empty()) {
    if (output.find(okPattern) != std::wstring::npos) return true;
    LOG(ERROR) << prefix << "strOperResult::[" << Zemora::Unicode_to_ANSI(output) << "]"
               << " not find strOkPattern::[" << Zemora::Unicode_to_ANSI(okPattern) << "]";
    return false;
  }
  LOG(ERROR) << prefix << "not found OkPattern !";
  return false;
}

// Appends to items without clearing it and returns how many it added, 0 when the run fails; the
// exit code is not looked at. Each item is the text between the end of itemMarker and the next
// '"'. An empty item is skipped, as is one equal to the item just added. Example: with marker M,
// output Ma"…Ma"…Mb" adds a and b and returns 2.
int UseConsoleProcess::GetDeviceInfo(const std::wstring& order, const std::wstring& itemMarker,
                                     const std::wstring& stopPattern,
                                     std::vector<std::wstring>& items) {
  const std::string prefix = Prefix(static_cast<int>(Operation::DeviceInfo));
  const PatternWatch stop(stopPattern);
  auto onChunk = [&](size_t chunkStart) {
    return stop.SeenAfter(m_pContent.get(), m_contentLength, chunkStart);
  };
  uint32_t exitCode = 0;
  // The rest of a listing that arrives after the stop pattern is kept, so that no device is lost.
  if (!Run(Operation::DeviceInfo, order, onChunk, true, exitCode)) return 0;

  const std::string text = CapturedText();
  const std::string marker = Zemora::Unicode_to_ANSI(itemMarker);
  int count = 0;
  std::wstring last;
  if (!marker.empty()) {
    size_t from = 0;
    for (;;) {
      const size_t hit = text.find(marker, from);
      if (hit == std::string::npos) break;
      const size_t start = hit + marker.size();
      const size_t quote = text.find('"', start);
      if (quote == std::string::npos) break;  // an item cut off by the end of the output
      if (quote > start) {
        std::wstring item = Zemora::ANSI_to_Unicode(text.substr(start, quote - start));
        if (count == 0 || item != last) {
          items.push_back(item);
          last = std::move(item);
          ++count;
        }
      }
      // Resuming just after the marker lets the next search find a marker that lies inside this
      // item's text.
      from = start;
    }
  }
  if (count == 0) {
    LOG(ERROR) << prefix << "not found dfu device, order is [" << Zemora::Unicode_to_ANSI(order)
               << "], excution result is [" << text << "]!";
  }
  return count;
}

// Maps each partition name listed for devPath to its alt value, overwriting a repeated name; the
// count includes every entry found, so it can exceed the map's growth. Returns 0 when the path is
// refused, too long or the run fails. Example: path="1-1" alt=0, name="boot", gives
// subinfo[L"boot"] = L"0".
int UseConsoleProcess::GetFlashItemSubinfo(const std::wstring& devPath,
                                           const std::wstring& stopPattern,
                                           std::map<std::wstring, std::wstring>& subinfo) {
  const std::string prefix = Prefix(static_cast<int>(Operation::FlashSubinfo));
  wchar_t orderBuffer[kSubinfoOrderSize] = {};
  // swprintf gives a negative count when the text would not fit, so the check below also catches a
  // too-long path.
  const int written =
      std::swprintf(orderBuffer, kSubinfoOrderSize, L"dfu-util.exe -p %ls -l", devPath.c_str());
  if (const std::string problem = dfu_device::PathProblem(devPath); !problem.empty()) {
    LOG(ERROR) << prefix << problem << ", refused!";
    return 0;
  }
  if (written < 0 || static_cast<size_t>(written) >= kSubinfoOrderSize) {
    LOG(ERROR) << prefix << "device path [" << Zemora::Unicode_to_ANSI(devPath)
               << "] is too long for the command line, at most " << kSubinfoOrderSize - 1
               << " characters are allowed!";
    return 0;
  }
  const std::wstring order(orderBuffer);

  const PatternWatch stop(stopPattern);
  auto onChunk = [&](size_t chunkStart) {
    return stop.SeenAfter(m_pContent.get(), m_contentLength, chunkStart);
  };
  uint32_t exitCode = 0;
  // Partitions listed after the stop pattern would otherwise be lost.
  if (!Run(Operation::FlashSubinfo, order, onChunk, true, exitCode)) return 0;

  const std::string text = CapturedText();
  const std::string key = Zemora::Unicode_to_ANSI(L"path=\"" + devPath + L"\"");
  int count = 0;
  size_t from = 0;
  for (;;) {
    const size_t hit = text.find(key, from);
    if (hit == std::string::npos) break;
    const size_t p = hit + key.size();
    const size_t a = text.find("alt=", p);
    const size_t c = a == std::string::npos ? std::string::npos : text.find(',', a);
    // An occurrence without "alt=" and a comma after it is skipped, and the search goes on past
    // its key.
    if (a == std::string::npos || c == std::string::npos || !(p < a && a < c)) {
      from = p;
      continue;
    }
    const std::string alternate = text.substr(a + 4, c - (a + 4));
    const size_t n = text.find("name=", c);
    const size_t c2 = n == std::string::npos ? std::string::npos : text.find(',', n);
    if (n == std::string::npos || c2 == std::string::npos || !(n < c2)) {
      from = p;
      continue;
    }
    const std::string quotedName = text.substr(n + 5, c2 - (n + 5));
    // The first and last characters, the quotes, are stripped; a value shorter than two characters
    // gives an empty name.
    const std::string name =
        quotedName.size() >= 2 ? quotedName.substr(1, quotedName.size() - 2) : std::string();
    // The next key is searched for after this entry's name.
    from = c2;
    subinfo[Zemora::ANSI_to_Unicode(name)] = Zemora::ANSI_to_Unicode(alternate);
    ++count;
  }
  if (count == 0) {
    LOG(ERROR) << prefix << "not found dfu device, order is [" << Zemora::Unicode_to_ANSI(order)
               << "], excution result is [" << text << "]!";
  }
  return count;
}

// Returns 1, 2 or 3 for the first pattern found, checked in that order on each read; 0 when none
// arrives before polling ends; -1 when the run fails. The exit code is not looked at, and an empty
// pattern never matches.
int UseConsoleProcess::GetDevStatus(const std::wstring& order, const std::wstring& pattern1,
                                    const std::wstring& pattern2, const std::wstring& pattern3) {
  const PatternWatch patterns[3] = {PatternWatch(pattern1), PatternWatch(pattern2),
                                    PatternWatch(pattern3)};
  int result = 0;
  auto onChunk = [&](size_t chunkStart) {
    for (int i = 0; i < 3; ++i) {
      if (patterns[i].SeenAfter(m_pContent.get(), m_contentLength, chunkStart)) {
        result = i + 1;
        return true;
      }
    }
    return false;
  };
  uint32_t exitCode = 0;
  if (!Run(Operation::DevStatus, order, onChunk, false, exitCode)) return -1;
  return result;
}
