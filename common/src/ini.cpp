#include "zemora/ini.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "ini_document.h"
#include "write_all.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace Zemora {
namespace {

// Reads the profile functions answer with: 1 024 characters for strings, 255 for numbers and
// booleans, the terminator included.
constexpr size_t kStringBuffer = 1024;
constexpr size_t kNumberBuffer = 255;

// Profile calls of one process are serialised, so two threads writing different keys of one
// file both keep their change.
std::mutex& FileLock() {
  static std::mutex lock;
  return lock;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadFile(const std::string& name, std::string& bytes) {
  Fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return ReadResult::Failed;
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::Failed;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return ReadResult::Ok;
}

// Writes a sibling temporary file and renames it over the target, so a reader sees either the
// old or the new file and a failed write leaves the old one untouched.
bool ReplaceFile(const std::string& name, const std::string& bytes) {
  std::string target = name;
  char resolved[PATH_MAX];
  struct stat lst {};
  if (::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
      ::realpath(name.c_str(), resolved) != nullptr) {
    target = resolved;  // keep the link, replace what it points at
  }
  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;

  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = dir;
    temp.append(".").append(base).append(".").append(std::to_string(::getpid())).append(".");
    temp.append(std::to_string(counter.fetch_add(1))).append(".tmp");
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return false;
  }
  if (raw < 0) return false;
  Fd fd(raw);
  bool ok = detail::WriteAll(fd.get(), bytes);
  if (ok && existed) (void)::fchmod(fd.get(), st.st_mode & 07777);  // best effort
  if (ok) ok = ::fsync(fd.get()) == 0;
  if (::close(fd.release()) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

std::optional<std::wstring> Lookup(const std::string& file, const wchar_t* section,
                                   const wchar_t* key, size_t buffer) {
  if (file.empty() || section == nullptr || key == nullptr) return std::nullopt;
  std::string bytes;
  std::optional<std::wstring> text;
  {
    std::lock_guard<std::mutex> lock(FileLock());
    if (ReadFile(file, bytes) != ReadResult::Ok) return std::nullopt;
  }
  text = detail::IniDocument(std::move(bytes)).find(section, key);
  if (text && text->size() > buffer - 1) text->resize(buffer - 1);
  return text;
}

void Store(const std::string& file, const wchar_t* section, const wchar_t* key,
           const std::wstring* value) {
  if (file.empty() || section == nullptr || key == nullptr) return;
  std::lock_guard<std::mutex> lock(FileLock());
  std::string bytes;
  // A file that exists but cannot be read is left alone rather than replaced by the one key.
  if (ReadFile(file, bytes) == ReadResult::Failed) return;
  detail::IniDocument doc(std::move(bytes));
  if (doc.set(section, key, value)) ReplaceFile(file, doc.bytes());
}

std::wstring FixedSix(float value) {
  char buf[512];
  auto res =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, 6);
  return std::wstring(buf, res.ptr);
}

// The standard library's stof rules (blanks skipped, longest numeric prefix), read in the
// classic locale so a program's locale cannot change the decimal point.
float ToFloat(const std::wstring& text) {
  static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string ascii;  // a number is ASCII; any other character ends it
  for (wchar_t c : text) ascii.push_back(c > 0 && c < 0x80 ? static_cast<char>(c) : '\x7f');
  const char* begin = ascii.c_str();
  char* end = nullptr;
  errno = 0;
  const double d = strtod_l(begin, &end, classic);
  if (end == begin) throw std::invalid_argument("invalid stof argument");
  // A double beyond float's range cannot be converted either.
  if (errno == ERANGE || (std::isfinite(d) && std::fabs(d) > FLT_MAX)) {
    throw std::out_of_range("stof argument out of range");
  }
  return static_cast<float>(d);
}

// Decimal integer as the profile reader takes it: blanks, a sign, the digits that follow;
// text without digits reads as 0.
int ToInt(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  uint32_t n = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    n = n * 10u + static_cast<uint32_t>(text[i] - L'0');
  }
  if (negative) n = 0u - n;
  return static_cast<int>(n);
}

}  // namespace

ini::ini() { path_[0] = L'\0'; }

ini::ini(const wchar_t* path) : ini() { setIni(path); }

void ini::setIni(const wchar_t* path) {
  path_[0] = L'\0';
  if (path == nullptr) return;
  const size_t len = std::wcslen(path);
  // A path that does not fit is refused rather than cut: a cut path names another file.
  if (len >= sizeof path_ / sizeof path_[0]) return;
  std::wmemcpy(path_, path, len + 1);
}

namespace {
std::string FileName(const wchar_t* path) {
  if (path[0] == L'\0') return std::string();
  return path::to_native(path);
}
}  // namespace

void ini::getInt(const wchar_t* section, const wchar_t* key, int& value) {
  auto text = Lookup(FileName(path_), section, key, kNumberBuffer);
  if (text && !text->empty()) value = ToInt(*text);
}

void ini::getFloat(const wchar_t* section, const wchar_t* key, float& value) {
  auto text = Lookup(FileName(path_), section, key, kNumberBuffer);
  value = ToFloat(text ? *text : FixedSix(value));
}

void ini::getBool(const wchar_t* section, const wchar_t* key, bool& value) {
  auto text = Lookup(FileName(path_), section, key, kNumberBuffer);
  if (!text) return;
  for (wchar_t& c : *text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
  }
  value = *text == L"true";
}

void ini::getString(const wchar_t* section, const wchar_t* key, std::wstring& value) {
  auto text = Lookup(FileName(path_), section, key, kStringBuffer);
  if (text) value = std::move(*text);
}

void ini::getString(const wchar_t* section, const wchar_t* key, std::string& value) {
  auto text = Lookup(FileName(path_), section, key, kStringBuffer);
  if (text) value = Unicode_to_ANSI(*text);
}

std::vector<std::string> ini::getStrings(const wchar_t* section,
                                         const std::vector<std::wstring>& keys) {
  std::vector<std::string> values(keys.size());
  const std::string file = FileName(path_);
  if (file.empty() || section == nullptr) return values;
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(FileLock());
    if (ReadFile(file, bytes) != ReadResult::Ok) return values;
  }
  const detail::IniDocument doc(std::move(bytes));
  for (size_t i = 0; i < keys.size(); ++i) {
    auto text = doc.find(section, keys[i]);
    if (!text) continue;
    if (text->size() > kStringBuffer - 1) text->resize(kStringBuffer - 1);
    values[i] = Unicode_to_ANSI(*text);
  }
  return values;
}

std::vector<std::wstring> ini::getKeys(const wchar_t* section) {
  const std::string file = FileName(path_);
  if (file.empty() || section == nullptr) return {};
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(FileLock());
    if (ReadFile(file, bytes) != ReadResult::Ok) return {};
  }
  return detail::IniDocument(std::move(bytes)).keys(section);
}

void ini::setInt(const wchar_t* section, const wchar_t* key, int value) {
  const std::wstring text = std::to_wstring(value);
  Store(FileName(path_), section, key, &text);
}

void ini::setFloat(const wchar_t* section, const wchar_t* key, float value) {
  const std::wstring text = FixedSix(value);
  Store(FileName(path_), section, key, &text);
}

void ini::setBool(const wchar_t* section, const wchar_t* key, bool value) {
  const std::wstring text = value ? L"true" : L"false";
  Store(FileName(path_), section, key, &text);
}

void ini::setString(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
  if (value == nullptr) {
    Store(FileName(path_), section, key, nullptr);
    return;
  }
  // A line end would end the entry and turn the rest of the value into lines of their own.
  std::wstring text(value);
  text.resize(text.find_first_of(L"\r\n") == std::wstring::npos ? text.size()
                                                                : text.find_first_of(L"\r\n"));
  Store(FileName(path_), section, key, &text);
}

void ini::setString(const wchar_t* section, const wchar_t* key, const char* value) {
  if (value == nullptr) {
    setString(section, key, static_cast<const wchar_t*>(nullptr));
    return;
  }
  const std::wstring wide = ANSI_to_Unicode(std::string(value));
  setString(section, key, wide.c_str());
}

}  // namespace Zemora
