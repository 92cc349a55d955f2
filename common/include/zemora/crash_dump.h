#pragma once
// Crash reports of a program: after InitMinDump, a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL or
// SIGABRT) prints "程序崩溃, 相关信息记录在文件[<file>]中" on stderr, writes a text report into
// <file> beside the program, and ends the process with the signal's own default action, so a core
// dump still follows where the system enables one.
//
// <file> is appdir + "/" + the program name without extension + "_YMDhm.dmp", from the local
// time of the InitMinDump call without leading zeros (tool_202061035.dmp for 03:05 on 10 June
// 2020). Runs of one minute share the file; each crash replaces it.
//
// The report holds the signal, its code, the fault address, the instruction address, the process
// and thread, and a backtrace of the crashing thread twice: raw (exported names, module offsets
// for addr2line) and symbolized by glog's failure handler, which then ends the process. Only
// async-signal-safe calls are made at the crash, so the message sink (Zemora::ShowMessage) is not
// used there: it may lock, allocate and wait for a window.
//
// What this platform allows and what it does not:
// - The handler runs on an alternate signal stack, so a stack overflow is reported too; that
//   stack belongs to the thread that called InitMinDump. Other threads' crashes are reported on
//   their own stacks (everything but their stack overflows).
// - Any later sigaction()/signal() on these signals, and glog's InstallFailureWriter(), replace
//   what InitMinDump set; nothing can prevent that here. Calling InitMinDump again installs it
//   anew (and takes a new file name). SIGTERM keeps its disposition: it is a stop, not a crash.
// - The handler runs once: a second thread crashing meanwhile waits for the process to end, and
//   a crash inside the handler ends the process at once by the default action.

// Installs the crash handler for the whole process (a global function, as the interface has it).
// May be called at any time and again; never throws.
void InitMinDump();

#include <ctime>
#include <string>

namespace Zemora::crash {

// File of the report for a program `name` (without extension) in `folder` at local time `when`:
// folder + "/" + name + "_%d%d%d%d%d" (year, month, day, hour, minute) + ".dmp".
std::wstring DumpFilePath(const std::wstring& folder, const std::wstring& name, const std::tm& when);

// The file set by the last InitMinDump; empty before the first.
std::wstring CurrentDumpFilePath();

}  // namespace Zemora::crash
