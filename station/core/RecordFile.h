#pragma once
// One file of records, one JSON line each, appended so that a reader never finds half a record in
// its middle: every line goes out in one write() on an O_APPEND descriptor under an advisory lock
// (several programs of a line may share a folder), a write the disk cut short is taken back, and
// the line is synced to the disk before Append returns. A line that a process killed while writing
// left unfinished at the end is closed with a line feed before the next record, so it stays one
// bad line of its own instead of swallowing the next record.
#include <mutex>
#include <string>

namespace Corvane {

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens (creating) the file for appending; a file it created is made to last a power cut (its
  // folder entry is synced too). False with the reason in *error.
  bool Open(const std::string& path, std::string* error);
  void Close();
  bool IsOpen() const;
  const std::string& Path() const { return m_path; }
  // Appends `line` (without its line feed) and syncs it. Thread-safe. False with the reason in
  // *error when the whole line could not be written; the file then holds none of it.
  bool AppendLine(const std::string& line, std::string* error);

 private:
  mutable std::mutex m_lock;
  int m_fd = -1;
  std::string m_path;
};

}  // namespace Corvane
