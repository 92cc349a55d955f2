#include "zemora/path.h"

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "zemora/code_page.h"

namespace Zemora::path {
namespace {

// The separator used when building paths; parsing accepts both kinds.
constexpr wchar_t kSeparator = L'/';

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// One lock guards every static cache in this file.
std::mutex g_cacheLock;

// A path seen as its root name ("C:"), root separator and names; a trailing separator adds ".".
struct PathElements {
  std::wstring rootName;
  bool rootSeparator = false;
  // The names in order, without separators; empty for a bare root or an empty input.
  std::vector<std::wstring> names;
};

// Text after an embedded NUL is ignored. Example: "C:\a\\b\" gives rootName "C:", rootSeparator
// true and names {"a", "b", "."}. A run of separators counts as one, and the trailing one adds
// ".".
PathElements Parse(const std::wstring& input) {
  const std::wstring p = input.substr(0, input.find(L'\0'));
  PathElements e;
  size_t pos = 0;
  // A root name is the text up to the first colon, as long as no separator comes before it, so
  // a Linux name holding a colon ("/data/a:b") is not mistaken for a drive.
  const size_t colon = p.find(L':');
  if (colon != std::wstring::npos &&
      std::none_of(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(colon), IsSeparator)) {
    e.rootName = p.substr(0, colon + 1);
    pos = colon + 1;
  }
  // Only separators right after the root name make the path rooted, so "C:a" keeps rootSeparator
  // false.
  if (pos < p.size() && IsSeparator(p[pos])) {
    e.rootSeparator = true;
    while (pos < p.size() && IsSeparator(p[pos])) ++pos;
  }
  while (pos < p.size()) {
    size_t end = pos;
    while (end < p.size() && !IsSeparator(p[end])) ++end;
    e.names.push_back(p.substr(pos, end - pos));
    if (end == p.size()) break;
    while (end < p.size() && IsSeparator(p[end])) ++end;
    // With this extra name, "dir/" has "." as its FileName and "dir" as its Parent.
    if (end == p.size()) e.names.emplace_back(L".");
    pos = end;
  }
  return e;
}

std::wstring Root(const PathElements& e) {
  return e.rootSeparator ? e.rootName + kSeparator : e.rootName;
}

// Joins every name but the last behind the root. "/a/b" gives "/a", "/a" gives "/", and "a" gives
// "".
std::wstring Parent(const PathElements& e) {
  std::wstring parent = Root(e);
  if (e.names.empty()) return parent;
  for (size_t i = 0; i + 1 < e.names.size(); ++i) {
    if (i > 0) parent += kSeparator;
    parent += e.names[i];
  }
  return parent;
}

std::wstring FileName(const PathElements& e) { return e.names.empty() ? L"" : e.names.back(); }

// Cuts at the last dot, so "fw.tar.gz" gives "fw.tar"; a name with no dot is returned whole.
std::wstring Stem(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// Keeps the dot: "fw.tar.gz" gives ".gz".
std::wstring Extension(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? L"" : name.substr(dot);
}

// Reads the /proc/self/exe link. An error, an empty result, or a target that fills the whole
// 4096-byte buffer gives an empty path.
std::wstring ExecutablePath() {
  std::string buffer(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<size_t>(n));
  return from_native(buffer);
}

// Carries the wanted name into the loader callback and the matched path back out. found stays
// empty when nothing matches.
struct ModuleSearch {
  std::string wanted;
  std::string found;
};

// A module answers to its full path, its file name, or its name without "lib"/".so"; a versioned
// file (libfoo.so.1.2) also answers to its unversioned name.
bool NameMatches(const std::string& path, const std::string& wanted) {
  if (path == wanted) return true;
  const size_t slash = path.rfind('/');
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  // Example: wanted "foo" tries "foo", "foo.so" and "libfoo.so". A file "libfoo.so.1.2" matches
  // the last one through its "libfoo.so." prefix.
  for (const std::string& candidate : {wanted, wanted + ".so", "lib" + wanted + ".so"}) {
    if (file == candidate) return true;
    const bool isSharedObject =
        candidate.size() > 3 && candidate.compare(candidate.size() - 3, 3, ".so") == 0;
    // rfind starting at position 0 works as a prefix test.
    if (isSharedObject && file.rfind(candidate + ".", 0) == 0) return true;
  }
  return false;
}

// Callback for dl_iterate_phdr. A nonzero return stops the walk, so the first match in the
// loader's order wins. Unnamed entries are skipped.
int FindModule(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  if (NameMatches(info->dlpi_name, search->wanted)) {
    search->found = info->dlpi_name;
    return 1;
  }
  return 0;
}

// Uses HOME when it is set and not empty. Otherwise it uses the password database entry of the
// real user id, and it returns empty when both fail.
std::wstring HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return from_native(home);
  }
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return from_native(result->pw_dir);
  }
  return {};
}

// Strips trailing separators but keeps a lone "/".
std::wstring WithoutTrailingSeparator(std::wstring p) {
  while (p.size() > 1 && IsSeparator(p.back())) p.pop_back();
  return p;
}

// A folder from an environment variable holding an absolute path, else HOME plus `fallback`.
std::wstring UserFolder(const char* variable, const wchar_t* fallback) {
  // Only an absolute value, one starting with '/', is used; a relative or empty value falls back
  // to HOME.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return WithoutTrailingSeparator(from_native(value));
  }
  const std::wstring home = HomeFolder();
  if (home.empty()) return {};
  return WithoutTrailingSeparator(home) + kSeparator + fallback;
}

// Fills the cache on first use while holding g_cacheLock. An empty result is not remembered, so a
// failed query runs again on the next call.
template <typename Query>
const std::wstring& Cached(std::wstring& cache, Query query) {
  std::lock_guard<std::mutex> lock(g_cacheLock);
  if (cache.empty()) cache = query();
  return cache;
}

// Drops any text after an embedded NUL before converting to UTF-8.
std::filesystem::path FsPath(const std::wstring& p) {
  return std::filesystem::path(to_native(p.substr(0, p.find(L'\0'))));
}

// The error code absorbs failures, so status reports a missing or unknown type instead of
// throwing. An empty path is not_found without touching the file system.
std::filesystem::file_status Status(const std::wstring& p) {
  std::error_code ec;
  if (p.empty()) return std::filesystem::file_status(std::filesystem::file_type::not_found);
  return std::filesystem::status(FsPath(p), ec);
}

}  // namespace

std::string to_native(const std::wstring& p) { return Unicode_to_UTF8(p); }

std::wstring from_native(const std::string& p) { return UTF8_to_Unicode(p); }

// No name, or an empty one, means the running executable. Otherwise it returns the first loaded
// module that matches, or empty when none does.
std::wstring module(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') return ExecutablePath();
  ModuleSearch search{to_native(name), {}};
  dl_iterate_phdr(FindModule, &search);
  return from_native(search.found);
}

std::wstring moduledir(const wchar_t* name) {
  const std::wstring path = module(name);
  if (path.empty()) return {};
  return dirname(path);
}

const std::wstring& app() {
  static std::wstring cache;
  return Cached(cache, [] { return module(nullptr); });
}

const std::wstring& appdir() {
  static std::wstring cache;
  return Cached(cache, [] { return moduledir(nullptr); });
}

// Recomputed on every call, and each call overwrites the one static buffer. The file name of app()
// loses everything from its first dot unless keepExtension is set, so "tool.v2.bin" gives "tool".
const std::wstring& appname(const bool& keepExtension) {
  static std::wstring cache;
  std::wstring name = FileName(Parse(app()));
  if (!keepExtension) name = name.substr(0, name.find(L'.'));
  std::lock_guard<std::mutex> lock(g_cacheLock);
  cache = std::move(name);
  return cache;
}

const std::wstring& temp() {
  static std::wstring cache;
  return Cached(cache, [] {
    std::wstring folder = L"/tmp/";
    if (const char* value = std::getenv("TMPDIR"); value != nullptr && *value != '\0') {
      folder = from_native(value);
    }
    // The folder is never empty here, because both sources are non-empty, so back() is valid. The
    // result always ends in a separator.
    if (!IsSeparator(folder.back())) folder += kSeparator;
    return folder;
  });
}

const std::wstring& appdata() {
  static std::wstring cache;
  // $XDG_CONFIG_HOME when it is absolute, else HOME/.config, without a trailing separator; empty
  // when no home is found.
  return Cached(cache, [] { return UserFolder("XDG_CONFIG_HOME", L".config"); });
}

const std::wstring& desktop() {
  static std::wstring cache;
  return Cached(cache, [] { return UserFolder("XDG_DESKTOP_DIR", L"Desktop"); });
}

bool isdir(const std::wstring& p) { return std::filesystem::is_directory(Status(p)); }

bool isfile(const std::wstring& p) { return std::filesystem::is_regular_file(Status(p)); }

bool exists(const std::wstring& p) {
  const auto status = Status(p);
  // status_known rules out a status that could not be read, so such a path counts as absent.
  return std::filesystem::status_known(status) && std::filesystem::exists(status);
}

// Returns 0 both for an empty file and for any failure, such as a missing path or a directory.
uint64_t file_size(const std::wstring& p) {
  if (p.empty()) return 0;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(FsPath(p), ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// Creates one level only, with mode 0777 before the umask. It returns false when the parent is
// missing, the folder already exists, or the path is empty.
bool CreateDir(std::wstring& p) {
  const std::string native = to_native(p.substr(0, p.find(L'\0')));
  return !native.empty() && mkdir(native.c_str(), 0777) == 0;
}

std::wstring dirname(const std::wstring& p) { return Parent(Parse(p)); }

// The file name without its last extension: "/x/fw.bin" gives "fw".
std::wstring basename(const std::wstring& p) { return Stem(FileName(Parse(p))); }

// The parent and the last name; a trailing separator makes the name ".".
std::pair<std::wstring, std::wstring> split(const std::wstring& p) {
  const PathElements e = Parse(p);
  return {Parent(e), FileName(e)};
}

// Example: "/a/b.tar.gz" gives {"/a/b.tar", ".gz"}, and "/b.gz" gives {"/b", ".gz"}.
std::pair<std::wstring, std::wstring> splitext(const std::wstring& p) {
  const PathElements e = Parse(p);
  std::wstring parent = Parent(e);
  const std::wstring name = FileName(e);
  // A root parent already ends in its separator.
  if (parent.empty() || !IsSeparator(parent.back())) parent += kSeparator;
  return {parent + Stem(name), Extension(name)};
}

}  // namespace Zemora::path
