#pragma once
// The station's records: one JSON line per board (and per factory test, per removal of a board),
// written by the window and corvane-burn alike. The writer appends to one file named on the
// command line, or to one file per local day in a folder ("results/2026-12-14.jsonl" in the
// station folder by default; RESULTS_DIR in [STATION] moves it). Each record goes to the file
// first (see RecordFile: whole lines, synced), then to every further sink hung on the writer (a
// database of the line, a window's counts).
//
// A record that cannot be written does not stop the burn: the failure is told once on stderr and
// to the failure handler (the window shows it), and told again only after a record went in again.
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/RecordFile.h"

namespace Corvane {

// Records keep their fields in the order written, so that a line reads well by eye.
using JsonRecord = nlohmann::ordered_json;

// One record as a single line of JSON without the line feed; text that is not valid UTF-8 has its
// bad bytes replaced by U+FFFD.
std::string JsonLine(const JsonRecord& record);

// A further place for records, called after the record reached the file (or failed to), on the
// thread that appended it, one record at a time. It must not throw.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // `file`: the file the record went to ("" when none); `written`: whether it went in.
  virtual void Append(const JsonRecord& record, const std::string& file, bool written) = 0;
};

// "YYYY-MM-DD.jsonl" of that local date: the day's file in a results folder.
std::string DayFileName(const std::tm& localDate);
// The day's file of `folder` at `when` (local time).
std::string DayFilePath(const std::string& folder, std::time_t when);
// The station's results folder: RESULTS_DIR of [STATION] in the settings file (relative to the
// station folder unless absolute), else "results" in the station folder. Native path.
std::string StationResultsFolder(const std::wstring& stationRoot, const std::wstring& iniPath);

class RecordWriter {
 public:
  // program: the name that reported a failure on stderr ("corvane-burn").
  explicit RecordWriter(std::string program);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Every record goes to this one file.
  void UseFile(std::string path);
  // Every record goes to the day's file of this folder, which is created when missing.
  void UseFolder(std::string folder);
  // The local time that picks the day's file; tests set it.
  void SetClock(std::function<std::time_t()> clock);
  // Told (once, see above) why records cannot be written; from the appending thread.
  void SetFailureHandler(std::function<void(const std::string& reason)> handler);
  void AddSink(std::shared_ptr<RecordSink> sink);

  // Opens the file records go to now (creating the folder); false with the reason in *error.
  // A front end calls it before a run, so that a folder that cannot take records is known at once.
  bool Open(std::string* error);
  // Appends one record to the file and hands it to the sinks. Thread-safe. False when it did not
  // reach the file (no file or folder given: true, and only the sinks get it).
  bool Append(const JsonRecord& record);
  // The file the next record goes to ("" when none is given).
  std::string CurrentFile() const;
  // Whether any record of this writer failed to reach its file.
  bool WriteFailed() const;

 private:
  std::string TargetLocked() const;
  bool OpenLocked(std::string* error);
  void ReportFailureLocked(const std::string& reason);

  const std::string m_program;
  mutable std::mutex m_lock;
  std::string m_file;
  std::string m_folder;
  std::function<std::time_t()> m_clock;
  std::function<void(const std::string&)> m_onFailure;
  std::vector<std::shared_ptr<RecordSink>> m_sinks;
  RecordFile m_out;
  bool m_failing = false;  // the last record failed: its failure was told
  bool m_everFailed = false;
};

}  // namespace Corvane
