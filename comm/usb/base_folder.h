#pragma once
// Where the DFU engine keeps the files it writes (read-back images, identity files).
#include <string>

namespace dfu_folder {

// The base folder: the environment variable CORVANE_ROOT when set, otherwise the program's folder.
// No trailing separator.
std::wstring BaseFolder();
// BaseFolder() + "/" + name + "/", created when missing.
std::wstring SubFolder(const std::wstring& name);

}  // namespace dfu_folder
