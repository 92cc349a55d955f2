#pragma once
// The results file of corvane-burn: one JSON line per board, appended and flushed to the disk
// before the next board is reported, so a crash or a power cut loses at most the board being
// written.
#include <cstdint>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "package/AuditLog.h"  // UtcTimestamp, the time of every record

struct BoardResultItem {
  std::string key;   // UTF-8
  std::string file;  // as the station names it
  uint64_t size = 0;    // bytes sent: 0 for a skipped item
  bool skipped = false;  // the board asked to skip it
};

struct BoardResult {
  std::string time;  // ISO 8601, UTC
  std::string station;  // STATIONID of the station's settings, else the host name
  int com = 0;
  std::string device;
  std::string package;     // "" when the burn used the files already in the image folder
  std::string packageMd5;  // "" likewise
  std::string packageKeyId;  // signer of the package as verified by the station; "" unchecked
  std::string settingsDigest;  // "sha256:..." of tarvikdebug.ini at the run's start; "" none
  bool factory = false;
  std::vector<BoardResultItem> items;
  uint64_t bytes = 0;          // written to the board's line after its first answer
  uint64_t payloadBytes = 0;   // file bytes of the items completed
  double durationSeconds = 0;  // port opened to port closed
  int handshakeRetries = 0;
  int naks = 0;
  std::string result;        // "ok", "failed", "stopped" or "not-burned"
  std::string failure;       // UTF-8, "" when ok
  std::string failureClass;  // "port", "handshake", "transfer", "rate change"; "" when ok
  std::map<std::string, std::string> identity;  // the board's values by pool; empty: none
  std::string label;                            // its scanned label; "" when none

  // A board of the continuous mode: its slot, the slot's count of boards (this one included),
  // and its times in milliseconds.
  struct Cycle {
    int slot = -1;
    int board = 0;
    // Nothing (null in the record) while not known: a record written when the burn ended.
    std::optional<long long> waitMs;     // waiting for the board
    long long burnMs = 0;                // burning it
    std::optional<long long> removalMs;  // waiting for its removal
    bool removed = false;     // false: the mode ended before the board left its socket
  };
  std::optional<Cycle> cycle;
};

// Records keep their fields in the order written, so that a line reads well by eye.
using JsonRecord = nlohmann::ordered_json;

// The text, or null when it is empty (no package, no failure).
JsonRecord TextOrNull(const std::string& text);
// The JSON object of one result.
JsonRecord ResultToJson(const BoardResult& result);
// One record as a single line of JSON without the line feed; text that is not valid UTF-8 has its
// bad bytes replaced by U+FFFD.
std::string JsonLine(const JsonRecord& record);

class ResultsLog {
 public:
  ResultsLog() = default;
  ~ResultsLog();
  ResultsLog(const ResultsLog&) = delete;
  ResultsLog& operator=(const ResultsLog&) = delete;

  // Opens (creating) the file for appending. False with the reason in *error.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return m_fd >= 0; }
  // Appends one line and syncs it to the disk. Thread-safe. False when it could not be written.
  bool Append(const BoardResult& result);
  // Appends one record of another kind (the factory test's) the same way.
  bool AppendJson(const JsonRecord& record);
  std::string LastError() const;

 private:
  mutable std::mutex m_lock;
  int m_fd = -1;
  bool m_needsNewline = false;  // an earlier run died in the middle of a line
  std::string m_lastError;
};
