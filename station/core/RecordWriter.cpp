/*
 * Turns each record into one compact JSON line and appends it either to one fixed file or to a
 * per-day file in a folder, named from the local date of the writer's clock. The file is opened
 * lazily through RecordFile and reopened only when the target path changes, so a day file switches
 * at the first record after midnight. A write failure is reported to stderr and the failure
 * handler once per run of consecutive failures. Every record is also passed to each sink, with the
 * target path and whether the file write succeeded.
 */
#include "core/RecordWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "package/StationIdentity.h"
#include "zemora/code_page.h"
#include "zemora/ini.h"
#include "zemora/path.h"

namespace Corvane {

namespace {

constexpr const wchar_t* kResultsDirKey = L"RESULTS_DIR";

// An all-whitespace or empty string gives an empty result.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Creates the folder and its missing parents; false with the reason in *error.
bool MakeFolders(const std::string& folder, std::string* error) {
  std::string path;
  size_t from = 0;
  // Each pass takes the prefix up to the next slash: "a/b/c" tries "a", "a/b", then "a/b/c". The
  // empty prefix before a leading slash is skipped. After the last part, from becomes size + 1,
  // which ends the loop.
  while (from <= folder.size()) {
    const size_t slash = folder.find('/', from);
    path = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
    from = slash == std::string::npos ? folder.size() + 1 : slash + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
  }
  // mkdir accepts EEXIST even when the last name is a plain file, so the final stat confirms that
  // it is a folder.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = folder + ": not a folder";
    return false;
  }
  return true;
}

}  // namespace

// Indent -1 gives one line with no newlines inside. The replace handler substitutes invalid UTF-8
// instead of throwing.
std::string JsonLine(const JsonRecord& record) {
  // Text fields hold what the station was told (board messages, file names), which need not be
  // valid UTF-8; a record must still be written.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// tm_year counts from 1900 and tm_mon from 0, hence the offsets. The name always has zero-padded
// fields, so day files sort by date.
std::string DayFileName(const std::tm& localDate) {
  char name[64];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d.jsonl", localDate.tm_year + 1900,
                localDate.tm_mon + 1, localDate.tm_mday);
  return name;
}

std::string DayFilePath(const std::string& folder, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return folder + "/" + DayFileName(local);
}

std::string StationResultsFolder(const std::wstring& stationRoot, const std::wstring& iniPath) {
  // A relative value such as "data\out" becomes root + "/data/out". An absolute value is used as
  // it stands, and an empty or missing value gives root + "/results".
  std::string configured;
  Zemora::ini(iniPath.c_str()).getString(kStationSection, kResultsDirKey, configured);
  configured = Trim(configured);
  const std::string root = Zemora::path::to_native(stationRoot);
  if (configured.empty()) return root + "/results";
  for (char& c : configured) {
    if (c == '\\') c = '/';
  }
  if (configured.front() == '/') return configured;
  return root + "/" + configured;
}

RecordWriter::RecordWriter(std::string program) : m_program(std::move(program)) {}

RecordWriter::~RecordWriter() = default;

void RecordWriter::UseFile(std::string path) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_file = std::move(path);
  m_folder.clear();
  m_out.Close();
}

void RecordWriter::UseFolder(std::string folder) {
  std::lock_guard<std::mutex> lock(m_lock);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  m_folder = std::move(folder);
  m_file.clear();
  m_out.Close();
}

void RecordWriter::SetClock(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_clock = std::move(clock);
}

void RecordWriter::SetFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_onFailure = std::move(handler);
}

void RecordWriter::AddSink(std::shared_ptr<RecordSink> sink) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (sink) m_sinks.push_back(std::move(sink));
}

// A fixed file overrides the folder. An empty result means nowhere to write.
std::string RecordWriter::TargetLocked() const {
  if (!m_file.empty()) return m_file;
  if (m_folder.empty()) return std::string();
  return DayFilePath(m_folder, m_clock ? m_clock() : std::time(nullptr));
}

std::string RecordWriter::CurrentFile() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return TargetLocked();
}

bool RecordWriter::WriteFailed() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_everFailed;
}

bool RecordWriter::Open(std::string* error) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::string reason;
  const bool opened = OpenLocked(&reason);
  if (!opened && error != nullptr) *error = reason;
  return opened;
}

bool RecordWriter::OpenLocked(std::string* error) {
  const std::string target = TargetLocked();
  // With no target there is nothing to open, and that counts as success.
  if (target.empty()) return true;
  if (m_out.IsOpen() && m_out.Path() == target) return true;
  m_out.Close();
  if (!m_folder.empty() && !MakeFolders(m_folder, error)) return false;
  return m_out.Open(target, error);
}

void RecordWriter::ReportFailureLocked(const std::string& reason) {
  m_everFailed = true;
  // m_everFailed stays set, but m_failing is cleared by the next successful Append, so a later
  // failure is reported again.
  if (m_failing) return;
  m_failing = true;
  std::fprintf(stderr, "%s: cannot write the records: %s\n", m_program.c_str(), reason.c_str());
  std::fflush(stderr);
  if (m_onFailure) m_onFailure(reason);
}

bool RecordWriter::Append(const JsonRecord& record) {
  // The line is built before the lock is taken, so serialising does not hold up other writers.
  const std::string line = JsonLine(record);
  std::lock_guard<std::mutex> lock(m_lock);
  const std::string target = TargetLocked();
  bool written = true;
  if (!target.empty()) {
    std::string reason;
    written = OpenLocked(&reason) && m_out.AppendLine(line, &reason);
    if (written) {
      m_failing = false;
    } else {
      ReportFailureLocked(reason);
    }
  }
  // Sinks see every record, including ones with no target or a failed write. An empty target is
  // passed with written true.
  for (const auto& sink : m_sinks) sink->Append(record, target, written);
  return written;
}

}  // namespace Corvane
