#pragma once
// The record of every burned board, the same whichever front end burned it: the window and
// corvane-burn hand it the controller's events (OnPortFinished, OnPortStopped, OnBoardRecorded)
// and it writes one record per board through a RecordWriter, at once, so that a crash after a
// board's burn loses nothing of it. A record answers what a line's quality engineer asks about one
// board a month later: which record (a unique id), when (UTC and the station's local time), where
// (program, version, station, COM number, device and the kernel's device behind it, slot), what
// (package and its MD5, signer, settings digest, items), the board's identity and label when the
// station handed them out, the outcome (result, class, text, every failed attempt) and how long.
//
// Thread-safe: the controller calls from its slots' threads.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/BurnView.h"
#include "core/RecordWriter.h"

namespace Corvane {

struct BoardResultItem {
  std::string key;   // UTF-8
  std::string file;  // as the station names it
  uint64_t size = 0;     // bytes sent: 0 for a skipped item
  bool skipped = false;  // the board asked to skip it
};

// One failed attempt at a board.
struct AttemptRecord {
  int attempt = 1;
  std::string failureClass;
  std::string failure;  // UTF-8
};

struct BoardResult {
  std::string id;         // unique to this record
  std::string time;       // ISO 8601, UTC, milliseconds
  std::string localTime;  // the same instant in the station's local time, with its offset
  std::string program;    // "corvane-burn", "CorvaneBurnTool"
  std::string version;
  std::string station;  // STATIONID of the station's settings, else the host name
  int com = 0;
  std::string device;  // as the station's port catalogue names it (a socket's stable link)
  std::string tty;     // the kernel's device behind it when the record was written; "" unknown
  int slot = -1;
  int board = 0;  // the slot's count of boards in this run, this one included
  std::string package;       // "" when the burn used the files already in the image folder
  std::string packageMd5;    // "" likewise
  std::string packageKeyId;  // signer of the package as verified by the station; "" unchecked
  std::string settingsDigest;  // "sha256:..." of tarvikdebug.ini at the run's start; "" none
  bool factory = false;
  std::map<std::string, std::string> identity;  // pool -> value handed to the board
  std::string label;
  int attempt = 1;                      // the attempt this record ends with
  std::vector<AttemptRecord> attempts;  // every failed attempt, the last one included
  std::vector<BoardResultItem> items;
  uint64_t bytes = 0;          // written to the board's line after its first answer
  uint64_t payloadBytes = 0;   // file bytes of the items completed
  double durationSeconds = 0;  // port opened to port closed (continuous: the board's burn)
  int handshakeRetries = 0;
  int naks = 0;
  std::string result;        // "ok", "failed", "stopped" or "not-burned"
  std::string failure;       // UTF-8, "" when ok
  std::string failureClass;  // "port", "handshake", "transfer", ...; "" when ok

  // A board of the continuous mode: its times in milliseconds.
  struct Cycle {
    // Nothing (null in the record) while not known: a record written when the burn ended.
    std::optional<long long> waitMs;     // waiting for the board
    long long burnMs = 0;                // burning it
    std::optional<long long> removalMs;  // waiting for its removal
    bool removed = false;  // false: the mode ended before the board left its socket
  };
  std::optional<Cycle> cycle;
};

// The text, or null when it is empty (no package, no failure).
JsonRecord TextOrNull(const std::string& text);
// The JSON object of one result, its fields in a fixed order.
JsonRecord ResultToJson(const BoardResult& result);

// What names every record of a run besides the board.
struct RecordSource {
  std::string program;
  std::string station;
  std::string package;
  std::string packageMd5;
  std::string packageKeyId;
  std::string settingsDigest;
  bool factory = false;
};

// The boards of one port in the continuous mode.
struct BoardTally {
  std::string device;
  int boards = 0;
  int ok = 0;
  int stopped = 0;
  int Failed() const { return boards - ok - stopped; }
};

class BoardRecords {
 public:
  // writer may be null (nothing written; the results are kept for a summary).
  explicit BoardRecords(RecordWriter* writer);

  // A run starts: what its records name, and whether it is the continuous mode (a record per
  // board of each slot) or a batch (a record per port). Forgets the last run's results.
  void BeginRun(RecordSource source, bool continuous);
  void SetDevices(std::map<int, std::string> devices);
  std::string Device(int com) const;
  // The text of a failed port when its outcome has none (a front end's messages, its row);
  // empty: the failure's class name.
  void SetFailureText(std::function<std::wstring(const PortOutcome&)> lookup);

  // The controller's events, as BurnView has them.
  void PortFinished(const PortOutcome& outcome);
  void PortStopped(const PortOutcome& outcome);
  void BoardRecorded(const BoardRecord& record);
  // The port of a batch could not be opened: a "failed" record of class "port" with this text
  // (the continuous mode waits for the port to come back instead).
  void PortOpenFailed(int com, const std::wstring& text);
  // A port of a batch that never got a slot: result "failed" or "not-burned".
  void RecordUnfinished(int com, const std::string& result, const std::wstring& text,
                        const std::string& failureClass);

  // The continuous mode's boards per port so far (only the counts stay, so a long run does not
  // grow).
  std::map<int, BoardTally> Tallies() const;
  bool Has(int com) const;
  // The batch's last result per port.
  std::map<int, BoardResult> Results() const;
  bool WriteFailed() const;

 private:
  BoardResult Base(int com) const;
  BoardResult FromOutcome(const PortOutcome& outcome, bool stopped) const;
  std::string FailureText(const PortOutcome& outcome) const;
  void RecordBurnEnded(const PortOutcome& outcome);
  void Count(const BoardResult& result);
  void Add(BoardResult result);
  void Write(const JsonRecord& record);

  RecordWriter* const m_writer;
  mutable std::mutex m_lock;
  RecordSource m_source;
  bool m_continuous = false;
  std::map<int, std::string> m_devices;
  std::function<std::wstring(const PortOutcome&)> m_failureText;
  std::map<int, BoardResult> m_results;
  std::map<int, BoardTally> m_tallies;   // continuous mode
  std::map<int, int> m_awaitingRemoval;  // COM -> board recorded at the end of its burn
  std::map<int, int> m_batchBoards;      // COM -> boards the batch recorded
};

// Today's boards of a station as its records count them (as the line report does): a board's burn
// record "ok" is burned, "failed" is failed; stopped and never burned boards, removals and factory
// tests are no verdict on a board.
struct RecordCounts {
  int burned = 0;
  int failed = 0;
  // Counts the record when it is a board's burn of this station ("" : of any station).
  void Add(const JsonRecord& record, const std::string& station);
  // burned / (burned + failed); negative when there is no board yet.
  double Yield() const;
};
// The counts of a results file; lines that are no record are skipped.
RecordCounts CountRecordFile(const std::string& path, const std::string& station);

// A new record id: 128 random bits as a UUID (version 4) text.
std::string NewRecordId();
// A record's time in UTC and in local time (with its offset), for one instant.
struct RecordTimes {
  std::string utc;
  std::string local;
};
RecordTimes RecordTimesOf(std::chrono::system_clock::time_point when);

}  // namespace Corvane
