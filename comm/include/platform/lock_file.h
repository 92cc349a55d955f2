#pragma once
// An exclusive lock on a file of its own, for "only one of us at a time" guards: taken without
// waiting, held while the returned descriptor stays open, and dropped by the operating system when
// the process ends, however it ends. The platform's file locking stays in lock_file_posix.cpp.
//
// The lock belongs to one open of the file: a second TryExclusive of the same file in the same
// process is turned away like another process would be.
#include <string>

namespace lock_file {

enum class Access {
  ReadOnly,   // enough for the lock: a file left by another user still serves everybody
  ReadWrite,  // the holder also writes into the file (e.g. its own name)
};

// Opens `path` (created with mode 0644 when missing) and locks it. Returns the descriptor that
// holds the lock (close it to let go), or -1 with errno in *error: EWOULDBLOCK when another open
// of the file holds the lock, anything else when the file cannot be opened or locked.
int TryExclusive(const std::string& path, Access access, int* error);

}  // namespace lock_file
