#include "zemora/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "zemora/code_page.h"
#include "zemora/path.h"

namespace {

struct FatalSignal {
  int number;
  const char* name;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"},
};

constexpr wchar_t kMessageHead[] = L"程序崩溃, 相关信息记录在文件[";
constexpr wchar_t kMessageTail[] = L"]中";

// An alternate stack the thread already has is kept when it is at least this large (a sanitizer
// runtime sets up its own and frees it itself); otherwise ours is put in place.
constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kUsableAltStackSize = 32 * 1024;
constexpr int kMaxFrames = 64;

// Everything the handler writes besides numbers, prepared by InitMinDump: nothing is built,
// converted or allocated at the crash.
struct CrashTexts {
  char dumpFile[PATH_MAX];  // native path; empty when it does not fit
  char message[3 * PATH_MAX];
  char program[PATH_MAX];
};

// Two sets, so InitMinDump fills one while a crashing thread may read the other.
CrashTexts g_texts[2];
std::atomic<const CrashTexts*> g_current{nullptr};

std::mutex g_initLock;
std::wstring g_dumpFilePath;  // guarded by g_initLock
bool g_altStackGiven = false;  // guarded by g_initLock
alignas(16) char g_altStack[kAltStackSize];

using SigactionHandler = void (*)(int, siginfo_t*, void*);
// glog's failure handler, reached through the action it installs (it is not exported by name).
std::atomic<SigactionHandler> g_glogHandler{nullptr};

// Where glog's part of the report goes; stderr until a crash opens the file.
std::atomic<int> g_reportFd{-1};
// Thread writing the report; 0 while there is no crash.
std::atomic<pid_t> g_crashingThread{0};

// The handler may only touch atomics that need no lock.
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<SigactionHandler>::is_always_lock_free &&
              std::atomic<const void*>::is_always_lock_free);

// --- async-signal-safe output -------------------------------------------------------------

size_t TextLength(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteText(int fd, const char* text) { WriteAll(fd, text, TextLength(text)); }

void WriteNumber(int fd, uintmax_t value, unsigned base) {
  char digits[2 + 3 * sizeof value];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    const unsigned digit = static_cast<unsigned>(value % base);
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0);
  if (base == 16) {
    *--p = 'x';
    *--p = '0';
  }
  WriteAll(fd, p, static_cast<size_t>(end - p));
}

const char* SignalName(int number) {
  for (const FatalSignal& s : kFatalSignals) {
    if (s.number == number) return s.name;
  }
  return "signal";
}

uintptr_t InstructionAddress(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void WriteReportHead(int fd, int number, const siginfo_t* info, const void* context,
                     const CrashTexts* texts, pid_t thread) {
  WriteText(fd, "Crash report of ");
  WriteText(fd, texts != nullptr ? texts->program : "this program");
  WriteText(fd, "\nsignal: ");
  WriteText(fd, SignalName(number));
  WriteText(fd, " (");
  WriteNumber(fd, static_cast<uintmax_t>(number), 10);
  WriteText(fd, "), code ");
  const int code = info != nullptr ? info->si_code : 0;
  if (code < 0) WriteText(fd, "-");
  WriteNumber(fd, static_cast<uintmax_t>(code < 0 ? -static_cast<intmax_t>(code) : code), 10);
  if (info != nullptr && code > 0) {
    // Raised by the processor: si_addr is the faulting address.
    WriteText(fd, "\nfault address: ");
    WriteNumber(fd, reinterpret_cast<uintptr_t>(info->si_addr), 16);
  } else if (info != nullptr) {
    // Sent by kill(), raise() or abort(): the sender is known instead.
    WriteText(fd, "\nsent by process ");
    WriteNumber(fd, static_cast<uintmax_t>(info->si_pid), 10);
  }
  if (const uintptr_t pc = InstructionAddress(context); pc != 0) {
    WriteText(fd, "\ninstruction address: ");
    WriteNumber(fd, pc, 16);
  }
  WriteText(fd, "\nprocess ");
  WriteNumber(fd, static_cast<uintmax_t>(::getpid()), 10);
  WriteText(fd, ", thread ");
  WriteNumber(fd, static_cast<uintmax_t>(thread), 10);
  WriteText(fd, "\n\nbacktrace of the crashing thread:\n");
}

// glog's failure writer: its part of the report goes where ours went.
void WriteGlogPart(const char* data, size_t size) {
  const int fd = g_reportFd.load();
  WriteAll(fd >= 0 ? fd : STDERR_FILENO, data, size);
}

// The default action is taken when the handler returns (the signal is blocked until then).
void EndByDefaultAction(int number) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  ::sigaction(number, &action, nullptr);
  ::kill(::getpid(), number);
}

void OnFatalSignal(int number, siginfo_t* info, void* context) {
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t idle = 0;
  if (!g_crashingThread.compare_exchange_strong(idle, self)) {
    if (idle == self) {
      EndByDefaultAction(number);  // the report itself crashed
      return;
    }
    for (;;) ::pause();  // the first crashing thread ends the process
  }

  const CrashTexts* texts = g_current.load();
  if (texts != nullptr) WriteText(STDERR_FILENO, texts->message);
  int fd = -1;
  if (texts != nullptr && texts->dumpFile[0] != '\0') {
    fd = ::open(texts->dumpFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  const int out = fd >= 0 ? fd : STDERR_FILENO;
  g_reportFd.store(out);

  WriteReportHead(out, number, info, context, texts, self);
  void* frames[kMaxFrames];
  const int depth = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, depth, out);

  if (const SigactionHandler glogHandler = g_glogHandler.load(); glogHandler != nullptr) {
    WriteText(out, "\nsymbolized by glog:\n");
    glogHandler(number, info, context);  // ends with the default action as well
  } else {
    EndByDefaultAction(number);
  }
}

// --- set-up -------------------------------------------------------------------------------

void CopyText(char* destination, size_t capacity, const std::string& text) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(destination, text.data(), n);
  destination[n] = '\0';
}

void PrepareTexts(const std::wstring& dumpFilePath) {
  const CrashTexts* current = g_current.load();
  CrashTexts& next = current == &g_texts[0] ? g_texts[1] : g_texts[0];

  const std::string nativeFile = Zemora::path::to_native(dumpFilePath);
  CopyText(next.dumpFile, sizeof next.dumpFile,
           nativeFile.size() < sizeof next.dumpFile ? nativeFile : std::string());

  const std::wstring message = kMessageHead + dumpFilePath + kMessageTail;
  std::string text = Zemora::Unicode_to_ANSI(message);
  if (text.empty()) text = Zemora::Unicode_to_UTF8(message);  // a code page iconv does not know
  CopyText(next.message, sizeof next.message - 1, text);
  std::strcat(next.message, "\n");

  CopyText(next.program, sizeof next.program, Zemora::path::to_native(Zemora::path::app()));
  g_current.store(&next);
}

// The first backtrace() loads the unwinder library, which is not safe inside a handler.
void PreloadUnwinder() {
  void* frame[1];
  ::backtrace(frame, 1);
}

void ProvideAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kUsableAltStackSize) {
    return;
  }
  if (g_altStackGiven) return;  // one stack serves one thread only
  stack_t ours{};
  ours.ss_sp = g_altStack;
  ours.ss_size = sizeof g_altStack;
  if (::sigaltstack(&ours, nullptr) == 0) g_altStackGiven = true;
}

// glog installs its failure handler for its own list of signals, SIGTERM among them; the handler
// is kept and SIGTERM is given back its previous disposition at once.
void LearnGlogHandler() {
  if (g_glogHandler.load() != nullptr) return;
  sigset_t term, previousMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &previousMask);
  struct sigaction termBefore {}, abortBefore {}, abortAfter {};
  ::sigaction(SIGTERM, nullptr, &termBefore);
  ::sigaction(SIGABRT, nullptr, &abortBefore);
  google::InstallFailureSignalHandler();
  ::sigaction(SIGABRT, nullptr, &abortAfter);
  ::sigaction(SIGTERM, &termBefore, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

  // Trusted only when glog's action really took the place of the previous one.
  if ((abortAfter.sa_flags & SA_SIGINFO) && abortAfter.sa_sigaction != &OnFatalSignal &&
      abortAfter.sa_sigaction != abortBefore.sa_sigaction) {
    g_glogHandler.store(abortAfter.sa_sigaction);
  }
}

void InstallHandlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  action.sa_sigaction = &OnFatalSignal;
  for (const FatalSignal& s : kFatalSignals) ::sigaction(s.number, &action, nullptr);
}

}  // namespace

namespace Zemora::crash {

std::wstring DumpFilePath(const std::wstring& folder, const std::wstring& name,
                         const std::tm& when) {
  wchar_t stamp[64];
  std::swprintf(stamp, sizeof stamp / sizeof stamp[0], L"_%d%d%d%d%d", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min);
  std::wstring file = folder;
  if (!file.empty() && file.back() != L'/' && file.back() != L'\\') file += L'/';
  return file + name + stamp + L".dmp";
}

std::wstring CurrentDumpFilePath() {
  std::lock_guard<std::mutex> lock(g_initLock);
  return g_dumpFilePath;
}

}  // namespace Zemora::crash

void InitMinDump() {
  try {
    std::lock_guard<std::mutex> lock(g_initLock);
    const std::wstring& folder = Zemora::path::appdir();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    g_dumpFilePath = Zemora::crash::DumpFilePath(folder, Zemora::path::appname(false), local);
    ::mkdir(Zemora::path::to_native(folder).c_str(), 0777);  // normally there; failure shows later

    PrepareTexts(g_dumpFilePath);
    PreloadUnwinder();
    ProvideAltStack();
    LearnGlogHandler();
    google::InstallFailureWriter(&WriteGlogPart);
    InstallHandlers();
  } catch (...) {
    // Without a crash handler the program still runs; nothing to report to.
  }
}
