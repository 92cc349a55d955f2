#include "package/PackageReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

// Longer lines are not names or sizes of any real package.
constexpr size_t kMaxLineLength = 4096;

}  // namespace

std::string PrintableName(const std::string& name) {
  std::string out;
  for (const char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void PackageReader::FileCloser::operator()(std::FILE* file) const { std::fclose(file); }

std::optional<int64_t> ParseSizeLine(const std::string& line) {
  // Blanks around the number are what editors and other systems' line ends leave; anything else
  // (a sign, letters, a second number) is a damaged header, never a size to guess.
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  size_t first = 0;
  while (first < line.size() && isBlank(line[first])) {
    ++first;
  }
  size_t last = line.size();
  while (last > first && isBlank(line[last - 1])) {
    --last;
  }
  if (first == last) {
    return std::nullopt;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (size_t i = first; i < last; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      return std::nullopt;
    }
    const int digit = line[i] - '0';
    if (value > (kMax - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

bool PackageReader::IsAcceptableName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  // A name is one file inside the image folder: no separator of either system, no drive colon,
  // and no NUL that would cut the path short.
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

PackageReader::PackageReader(const std::string& path)
    : PackageReader(std::fopen(path.c_str(), "rb"), path) {}

PackageReader::PackageReader(std::FILE* file, const std::string& path) {
  if (file == nullptr) {
    status_ = Status::OpenFailed;
    detail_ = "cannot open " + path;
    return;
  }
  file_.reset(file);
  struct stat info {};
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    file_.reset();
    status_ = Status::OpenFailed;
    detail_ = path + " is not a file";
    return;
  }
  // Pipes have no size; their records are checked by the reads alone.
  packageSize_ = S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : -1;
}

PackageReader::~PackageReader() = default;

bool PackageReader::ReadLine(std::string& line, bool& sawNewline, bool& overlong) {
  line.clear();
  sawNewline = false;
  overlong = false;
  bool any = false;
  int c;
  while ((c = std::getc(file_.get())) != EOF) {
    any = true;
    ++position_;
    if (c == '\n') {
      sawNewline = true;
      return true;
    }
    if (line.size() >= kMaxLineLength) {
      overlong = true;
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  return any;
}

PackageReader::Status PackageReader::Next(Record& record) {
  if (!file_) {
    return status_ == Status::Record ? Status::ReadFailed : status_;
  }
  if (status_ != Status::Record && status_ != Status::End) {
    return status_;  // a refused record ends the package
  }
  // Skip what the caller did not read of the previous record.
  while (remaining_ > 0) {
    char buffer[8192];
    if (ReadContent(buffer, sizeof buffer) < 0) {
      return status_;
    }
  }

  record = Record{};
  recordOffset_ = position_;
  std::string name;
  bool sawNewline = false;
  bool overlong = false;
  if (!ReadLine(name, sawNewline, overlong)) {
    if (std::ferror(file_.get())) {
      detail_ = "read error";
      return status_ = Status::ReadFailed;
    }
    return status_ = Status::End;
  }
  if (overlong) {
    detail_ = "name line longer than " + std::to_string(kMaxLineLength) + " bytes";
    return status_ = Status::BadName;
  }
  if (name.empty()) {
    // Blank lines at the very end are an editor's trailing newline, not a record; an empty name
    // anywhere else is refused, so reading ahead here loses nothing.
    int c;
    while ((c = std::getc(file_.get())) == '\n') {
      ++position_;
    }
    if (c == EOF && !std::ferror(file_.get())) {
      return status_ = Status::End;
    }
  }
  if (!IsAcceptableName(name)) {
    detail_ = "refused record name \"" + PrintableName(name) + "\"";
    return status_ = Status::BadName;
  }
  if (!sawNewline) {
    detail_ = "package ends inside the name line \"" + PrintableName(name) + "\"";
    return status_ = Status::Truncated;
  }

  std::string sizeLine;
  if (!ReadLine(sizeLine, sawNewline, overlong)) {
    detail_ = "package ends before the size line of \"" + PrintableName(name) + "\"";
    return status_ = std::ferror(file_.get()) ? Status::ReadFailed : Status::Truncated;
  }
  if (overlong) {
    detail_ = "size line of \"" + PrintableName(name) + "\" is too long";
    return status_ = Status::BadSize;
  }
  const std::optional<int64_t> parsed = ParseSizeLine(sizeLine);
  if (!parsed) {
    detail_ = "size line \"" + PrintableName(sizeLine) + "\" of \"" + PrintableName(name) +
              "\" is not a number of bytes";
    return status_ = Status::BadSize;
  }
  const int64_t size = *parsed;
  if (packageSize_ >= 0 && size > packageSize_ - position_) {
    detail_ = "size " + std::to_string(size) + " of \"" + PrintableName(name) +
              "\" goes beyond the end of the package (" +
              std::to_string(packageSize_ - position_) + " bytes left)";
    return status_ = Status::BadSize;
  }
  record.name = std::move(name);
  record.size = size;
  remaining_ = size;
  return status_ = Status::Record;
}

int64_t PackageReader::ReadContent(void* buffer, size_t capacity) {
  if (!file_ || status_ != Status::Record) {
    return -1;
  }
  const size_t wanted =
      static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(capacity)));
  if (wanted == 0) {
    return 0;
  }
  const size_t got = std::fread(buffer, 1, wanted, file_.get());
  position_ += static_cast<int64_t>(got);
  remaining_ -= static_cast<int64_t>(got);
  if (got < wanted) {
    if (std::ferror(file_.get())) {
      detail_ = "read error";
      status_ = Status::ReadFailed;
    } else {
      detail_ = "package ends inside a record's content";
      status_ = Status::Truncated;
    }
    return -1;
  }
  return static_cast<int64_t>(got);
}

std::string PackageReader::Describe() const {
  switch (status_) {
    case Status::Record:
      return "record";
    case Status::End:
      return "end of package";
    default:
      return detail_ + " (record at offset " + std::to_string(recordOffset_) + ")";
  }
}
