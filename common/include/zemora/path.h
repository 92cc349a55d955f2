#pragma once
// Where the system places its files. Parsing accepts both '\' and '/' as separators; every path
// this system produces on Linux uses '/' (so a parent comes back joined with '/').
#include <cstdint>
#include <string>
#include <utility>

namespace Zemora::path {

// Full path of the loaded module (shared object or the executable) of that name; nullptr or an
// empty name gives the program's executable. A module that is not loaded gives "".
std::wstring module(const wchar_t* name);
std::wstring moduledir(const wchar_t* name);

const std::wstring& app();
// Folder of the running executable, no trailing separator.
const std::wstring& appdir();
const std::wstring& appname(const bool& keepExtension);
const std::wstring& temp();
const std::wstring& appdata();
const std::wstring& desktop();

bool isdir(const std::wstring& p);
bool isfile(const std::wstring& p);
bool exists(const std::wstring& p);
// Size in bytes; 0 when the file is missing or cannot be read.
uint64_t file_size(const std::wstring& p);
bool CreateDir(std::wstring& p);

std::wstring dirname(const std::wstring& p);
std::wstring basename(const std::wstring& p);
std::pair<std::wstring, std::wstring> split(const std::wstring& p);
std::pair<std::wstring, std::wstring> splitext(const std::wstring& p);

}  // namespace Zemora::path
