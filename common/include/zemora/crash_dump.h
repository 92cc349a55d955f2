#pragma once
// Crash reports of a program: after InitMinDump, a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL or
// SIGABRT) prints "程序崩溃, 相关信息记录在文件[<file>]中" on stderr (in the ANSI code page), writes
// a text report into <file> beside the program, and ends the process with the signal's default
// action, so a core dump still follows where the system enables one.
//
// <file> is appdir + "/" + the program name without extension + "_YMDhm.dmp", from the local
// time of the InitMinDump call without leading zeros (tool_202061035.dmp for 03:05 on 10 June
// 2020). Runs of one minute share the file; each crash replaces it. When the file cannot be
// created, the report goes to stderr.
//
// The report holds the signal with its code, the fault address (or the sender of a signal sent by
// kill/abort), the instruction address, the process and thread, and the crashing thread's
// backtrace twice: raw (exported names and module offsets, for addr2line) and symbolized by
// glog's failure handler, which then ends the process. Only async-signal-safe calls are made at
// the crash, which is why the message goes to stderr and not through Zemora::ShowMessage: a sink
// may lock, allocate and wait for a window.
//
// What can and cannot be kept on this platform:
// - The handler runs on an alternate signal stack, so a stack overflow is reported too. That
//   stack serves the thread that first called InitMinDump (normally the main thread); other
//   threads' crashes are reported on their own stacks, which covers all but their overflows.
// - A later sigaction()/signal() on these signals, google::InstallFailureSignalHandler() or
//   google::InstallFailureWriter() by other code replaces part of what InitMinDump set, and
//   nothing here can prevent it. Calling InitMinDump again installs everything anew (with a new
//   file name). SIGTERM keeps its disposition: it is a stop request, not a crash.
// - The report is written once: a second thread crashing meanwhile waits for the process to end,
//   and a crash inside the handler ends the process at once by the default action.
#include <ctime>
#include <string>

#include "zemora/export.h"

// Installs the crash handler for the whole process. May be called at any time, again and from any
// thread; never throws.
ZEM_EXPORT void InitMinDump();

namespace Zemora::crash {

// Report file of a program `name` (already without extension) in `folder` at local time `when`:
// folder + "/" + name + "_%d%d%d%d%d" (year, month, day, hour, minute) + ".dmp".
ZEM_EXPORT std::wstring DumpFilePath(const std::wstring& folder, const std::wstring& name,
                                     const std::tm& when);

// The file chosen by the last InitMinDump; empty before the first.
ZEM_EXPORT std::wstring CurrentDumpFilePath();

}  // namespace Zemora::crash
