// Calls InitMinDump and then crashes the way its argument names, for crash_dump_test.
// The crashing functions are exported C names so the raw backtrace can name them; sanitizers are
// kept out of them because the crash is the point.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zemora/crash_dump.h"

#define CRASHES extern "C" __attribute__((noinline, no_sanitize("address", "undefined")))

namespace {
// Read through volatile, so the compiler cannot turn the bad access into a trap instruction.
int* volatile g_nowhere = nullptr;
volatile int g_zero = 0;
volatile int g_one = 1;
volatile bool g_forever = true;
}  // namespace

CRASHES void CrashOnNullPointer() { *g_nowhere = 1; }

CRASHES int DivideByZero() { return g_one / g_zero; }

CRASHES void AbortHere() { std::abort(); }

CRASHES int OverflowTheStack(int depth) {
  volatile char block[1024];
  block[0] = static_cast<char>(depth);
  // Not a tail call: every level keeps its frame.
  return (g_forever ? OverflowTheStack(depth + 1) : 0) + block[0];
}

CRASHES void CrashInWorkerThread() { *g_nowhere = 2; }

int main(int argc, char** argv) {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);  // tests leave no core files behind
  const char* mode = argc > 1 ? argv[1] : "";

  InitMinDump();
  if (std::strcmp(mode, "segv") == 0) {
    CrashOnNullPointer();
  } else if (std::strcmp(mode, "fpe") == 0) {
    return DivideByZero();
  } else if (std::strcmp(mode, "abort") == 0) {
    AbortHere();
  } else if (std::strcmp(mode, "overflow") == 0) {
    return OverflowTheStack(0);
  } else if (std::strcmp(mode, "thread") == 0) {
    std::thread(CrashInWorkerThread).join();
  } else if (std::strcmp(mode, "reinstalled") == 0) {
    ::signal(SIGSEGV, SIG_DFL);  // other code takes the signal over...
    InitMinDump();               // ...and a second call takes it back
    CrashOnNullPointer();
  } else if (std::strcmp(mode, "replaced") == 0) {
    ::signal(SIGSEGV, SIG_DFL);
    CrashOnNullPointer();
  } else if (std::strcmp(mode, "term") == 0) {
    ::raise(SIGTERM);
  }
  std::fprintf(stderr, "no crash for mode '%s'\n", mode);
  return 3;
}
