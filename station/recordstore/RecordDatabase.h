#pragma once
// A line's record store in PostgreSQL (libpq): every record the station writes also becomes one
// row of corvane_records.board_records, the JSON kept whole beside the columns a report filters
// and counts by. The record's "id" is the row's key, so a record sent twice is one row (a record
// without one is keyed by the SHA-256 of its line).
//
// Sending never holds up a burn: records are queued to a thread of the sink's own. When the
// database cannot take them, they are already in their file (the writer wrote it first); the
// sink remembers the file and, once the database answers again, sends that whole file again,
// which adds exactly the rows that are missing. At start it does the same for the file records
// go to now, so records written while no station could reach the database are sent too.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/RecordWriter.h"

namespace Corvane {

inline constexpr int kRecordStoreSchema = 1;
inline constexpr const char* kRecordSchemaName = "corvane_records";

struct RecordDatabaseOptions {
  std::string url;                           // postgresql://...
  std::chrono::milliseconds retry{5000};     // pause before trying an unreachable database again
  std::string catchUpFile;                   // sent whole at start ("": none)
  // Told when sending starts failing and when it works again (text "" then), from the sink's
  // thread: the front end shows the line's store as behind.
  std::function<void(const std::string& problem)> onState;
};

class RecordDatabaseSink : public RecordSink {
 public:
  explicit RecordDatabaseSink(RecordDatabaseOptions options);
  // Waits up to the flush limit for queued records, then stops; what is left is in the files.
  ~RecordDatabaseSink() override;

  void Append(const JsonRecord& record, const std::string& file, bool written) override;

  // Waits until every record handed in so far is in the database; false at the limit.
  bool Flush(std::chrono::milliseconds limit);
  // Rows sent, and whether the last attempt failed (the files then hold what is missing).
  bool Behind() const;

 private:
  struct Item {
    std::string line;
    std::string file;
    bool written = false;
  };
  void Run();
  bool SendLocked(std::unique_lock<std::mutex>& lock);

  struct Connection;
  const RecordDatabaseOptions m_options;
  std::unique_ptr<Connection> m_db;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<Item> m_queue;
  std::set<std::string> m_behindFiles;  // to send again whole
  std::vector<std::string> m_unwritten;  // records that reached no file: kept until sent
  bool m_behind = false;
  bool m_busy = false;
  bool m_stop = false;
  std::thread m_thread;
};

// Creates or upgrades the record store's schema; "" on success, else the reason.
std::string InitRecordStore(const std::string& url);

// Every record of the store as its JSON line, oldest first (by time, then id); false with the
// reason in *error.
bool ReadStoredRecords(const std::string& url, const std::function<void(const std::string&)>& line,
                       std::string* error);

// RESULTS_DB of [STATION] in the settings file, "" when unset.
std::string ReadResultsDatabase(const std::wstring& iniPath);

}  // namespace Corvane
