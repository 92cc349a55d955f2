#pragma once
// Where the system places its files. Parsing accepts both '\' and '/' as separators; every path
// this system produces on Linux uses '/' (so a parent comes back joined with '/').
//
// Path model of the splitting functions (no file-system access), read up to the first NUL: an
// optional root name (the text up to the first colon when no separator comes before it, "C:"), an
// optional root separator (a separator right after the root name or at the very start), then the
// names between runs of separators; a path ending in a separator has a last name ".".
//   dirname("C:\\Tools\\Burn\\tool.exe") == "C:/Tools/Burn"    dirname("C:\\x.exe") == "C:/"
//   split("C:\\Tools\\Burn\\") == {"C:/Tools/Burn", "."}      dirname("/x") == "/"
//   splitext("tool.exe") == {"/tool", ".exe"}             basename("a.tar.gz") == "a.tar"
// The stem is the file name up to its last dot, the extension from it (dot included).
#include <cstdint>
#include <string>
#include <utility>

#include "zemora/export.h"

namespace Zemora::path {

// File names on Linux are bytes; this system reads and writes them as UTF-8.
ZEM_EXPORT std::string to_native(const std::wstring& p);
ZEM_EXPORT std::wstring from_native(const std::string& p);

// Full path of the loaded module (shared object or the executable) of that name; nullptr or an
// empty name gives the program's executable. A module answers to its path, its file name, and
// "foo" or "foo.so" for "libfoo.so" (also versioned, "libfoo.so.1"). One not loaded gives "".
ZEM_EXPORT std::wstring module(const wchar_t* name);
ZEM_EXPORT std::wstring moduledir(const wchar_t* name);

// The cached values below keep their first non-empty answer for the life of the process.
// Path of the running executable (/proc/self/exe).
ZEM_EXPORT const std::wstring& app();
// Folder of the running executable, no trailing separator ("/" for a program in the root).
ZEM_EXPORT const std::wstring& appdir();
// File name of app(); without extension it ends before the first dot ("tool.setup.exe" ->
// "tool"). The one cache is rewritten on every call.
ZEM_EXPORT const std::wstring& appname(const bool& keepExtension);
// TMPDIR, else "/tmp/"; always with a trailing '/'.
ZEM_EXPORT const std::wstring& temp();
// XDG_CONFIG_HOME (when absolute), else ~/.config; no trailing '/'.
ZEM_EXPORT const std::wstring& appdata();
// XDG_DESKTOP_DIR (when absolute), else ~/Desktop; no trailing '/'.
ZEM_EXPORT const std::wstring& desktop();

// Status follows links: a dangling link does not exist.
ZEM_EXPORT bool isdir(const std::wstring& p);
ZEM_EXPORT bool isfile(const std::wstring& p);
ZEM_EXPORT bool exists(const std::wstring& p);
// Size in bytes; 0 when the file is missing or cannot be read.
ZEM_EXPORT uint64_t file_size(const std::wstring& p);
// Creates the one folder p (its parent must exist); false when it was not created.
ZEM_EXPORT bool CreateDir(std::wstring& p);

ZEM_EXPORT std::wstring dirname(const std::wstring& p);
ZEM_EXPORT std::wstring basename(const std::wstring& p);
ZEM_EXPORT std::pair<std::wstring, std::wstring> split(const std::wstring& p);
// {parent + '/' + stem, extension}; no second '/' after a root parent ("/x.c" -> {"/x", ".c"}).
ZEM_EXPORT std::pair<std::wstring, std::wstring> splitext(const std::wstring& p);

}  // namespace Zemora::path
