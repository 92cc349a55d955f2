#pragma once
// Reads the records of a package file one after the other: a name line, a decimal size line, then
// exactly that many content bytes. Shared by the unpacker and the package tool, so both refuse the
// same records.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

class PackageReader {
 public:
  enum class Status {
    Record,       // a record header was read; its content follows
    End,          // clean end of the package
    OpenFailed,   // the package cannot be opened
    BadName,      // empty, ".", "..", a path separator, a colon or a NUL, or an overlong line
    BadSize,      // not a plain decimal number, or more bytes than the package has left
    Truncated,    // the package ends inside a record
    ReadFailed,   // an I/O error
  };

  struct Record {
    std::string name;  // as in the package; a CR before the line feed is kept
    int64_t size = 0;
  };

  explicit PackageReader(const std::string& path);
  // Reads a package already open and standing at its start; takes the file over. `name`
  // stands for it in messages.
  PackageReader(std::FILE* file, const std::string& name);
  ~PackageReader();
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  // Reads the next record header. Skips the content of the previous record if it was not read.
  Status Next(Record& record);
  // Reads up to `capacity` bytes of the current record's content; 0 at its end. A short read
  // before the end sets the status (Truncated or ReadFailed) and returns -1.
  int64_t ReadContent(void* buffer, size_t capacity);
  Status LastStatus() const { return status_; }
  // Human-readable reason for LastStatus().
  std::string Describe() const;
  // Offset in the package where the current record began.
  int64_t RecordOffset() const { return recordOffset_; }

  // Whether a name would be refused (exposed for the pack command).
  static bool IsAcceptableName(const std::string& name);

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const;
  };
  // Reads one line without its LF; false at end of file before any byte. `overlong` is set when
  // the line exceeds the limit (the rest of it is not consumed).
  bool ReadLine(std::string& line, bool& sawNewline, bool& overlong);

  std::unique_ptr<std::FILE, FileCloser> file_;
  int64_t packageSize_ = 0;
  int64_t position_ = 0;
  int64_t remaining_ = 0;  // content bytes of the current record not yet read
  int64_t recordOffset_ = 0;
  Status status_ = Status::End;
  std::string detail_;
};

// A size line: decimal digits, blanks (space, tab, CR) around them allowed. Nothing for anything
// else: an empty line, a sign, letters, a number beyond int64_t.
std::optional<int64_t> ParseSizeLine(const std::string& line);

// A record name for messages and listings: CR as "\r", a backslash doubled, other control bytes
// as "\xNN".
std::string PrintableName(const std::string& name);
