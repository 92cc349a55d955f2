/*
 * Sends each record line of the station to a PostgreSQL table from a worker thread, and offers
 * one-off calls to create the schema, stream all stored rows back and read the database URL from
 * settings. Append only queues a line under the lock and wakes the worker; Run takes the whole
 * queue, drops the lock and sends through one Connection, which reconnects and checks the schema
 * when needed. Rows are keyed by record id and inserted with ON CONFLICT DO NOTHING, so sending
 * whole files again after an outage adds only what was missing. The queue, behind files, unwritten
 * lines and the busy and stop flags are shared with the worker under m_lock, and m_changed signals
 * both new work and finished passes.
 */
#include "recordstore/RecordDatabase.h"

#include <libpq-fe.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "zemora/code_page.h"
#include "zemora/ini.h"

namespace Corvane {

namespace {

const char* const kSchema = R"sql(
CREATE SCHEMA IF NOT EXISTS corvane_records;
CREATE TABLE IF NOT EXISTS corvane_records.schema_version(version BIGINT NOT NULL);
-- One row per record of a station's results: the line as written, and the fields a report
-- filters and counts by.
CREATE TABLE IF NOT EXISTS corvane_records.board_records(
  record_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  time TEXT,
  station TEXT,
  com INTEGER,
  board INTEGER,
  result TEXT,
  failure_class TEXT,
  duration_s DOUBLE PRECISION,
  record JSON NOT NULL,
  source_file TEXT NOT NULL,
  stored_at TIMESTAMPTZ NOT NULL DEFAULT now());
CREATE INDEX IF NOT EXISTS board_records_time ON corvane_records.board_records(time);
CREATE INDEX IF NOT EXISTS board_records_station ON corvane_records.board_records(station, time);
)sql";

// Every station may create the store at its first record; one at a time.
const char* const kSchemaLock = "SELECT pg_advisory_xact_lock(1129729874)";

// Parameters come as text or NULL and the casts give com, board, duration and record their column
// types; a record_id already stored turns the insert into a no-op without an error, which is what
// lets a whole file be sent again.
const char* const kInsert =
    "INSERT INTO corvane_records.board_records(record_id, kind, time, station, com, board, "
    "result, failure_class, duration_s, record, source_file) "
    "VALUES($1, $2, $3, $4, $5::integer, $6::integer, $7, $8, $9::double precision, $10::json, "
    "$11) ON CONFLICT (record_id) DO NOTHING";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Returns the digest as lowercase hex, two characters per byte (64 for SHA-256); byte holds two
// digits and the terminator.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

PGconn* ConnectTo(const std::string& url, std::string* error) {
  // Defaults a URL may override: a dead host or network shows within seconds.
  const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "application_name", "dbname",
                        nullptr};
  // The URL goes in as dbname, last, and the expand flag 1 makes libpq read it as a full
  // connection string.
  const char* values[] = {"5", "10", "5", "3", "15000", "corvane-records", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    return nullptr;
  }
  return conn;
}

bool Exec(PGconn* conn, const std::string& sql, std::string* error) {
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) *error = Trimmed(PQresultErrorMessage(result));
  PQclear(result);
  return ok;
}

// Everything runs in one transaction: the advisory lock is a transaction lock held until COMMIT or
// ROLLBACK, so stations that create the tables at the same moment take turns.
std::string EnsureSchema(PGconn* conn) {
  std::string error;
  if (!Exec(conn, "BEGIN", &error)) return error;
  bool ok = Exec(conn, kSchemaLock, &error) && Exec(conn, kSchema, &error);
  if (ok) {
    PGresult* result = PQexec(conn, "SELECT max(version) FROM corvane_records.schema_version");
    const bool read = PQresultStatus(result) == PGRES_TUPLES_OK;
    // max() over an empty table still returns one row holding NULL, which PQgetvalue gives as an
    // empty string; that marks a new store, which then gets this program's version.
    const std::string version = read ? PQgetvalue(result, 0, 0) : "";
    if (!read) error = Trimmed(PQresultErrorMessage(result));
    PQclear(result);
    ok = read;
    if (ok && version.empty()) {
      ok = Exec(conn, "INSERT INTO corvane_records.schema_version VALUES(" +
                          std::to_string(kRecordStoreSchema) + ")",
                &error);
    } else if (ok && std::stoi(version) > kRecordStoreSchema) {
      // Only a stored version above kRecordStoreSchema is refused; an equal or lower one passes
      // unchanged.
      error = "the record store was made by a newer program (schema " + version + ")";
      ok = false;
    }
  }
  if (ok) ok = Exec(conn, "COMMIT", &error);
  // Any failed step rolls back, so no half-made schema or version row is kept; the rollback's own
  // error is dropped and the first error is returned.
  if (!ok) {
    std::string ignored;
    Exec(conn, "ROLLBACK", &ignored);
  }
  return ok ? std::string() : error;
}

// The row of one record line; false when the line is no JSON object (a torn last line).
bool InsertLine(PGconn* conn, const std::string& line, const std::string& file, bool* rowError,
                std::string* error) {
  *rowError = false;
  // Parsed without exceptions: a line that is not a JSON object sends nothing and returns true, so
  // it counts as done and does not stop its batch.
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return true;  // nothing to send
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto number = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_number()) return std::nullopt;
    return it->dump();
  };
  // The id defaults to the SHA-256 of the whole line and kind to "burn"; com and board go only as
  // JSON integers, duration_s as any number, and a missing or mistyped field goes as NULL. dump()
  // writes a number as its JSON text, so 12.5 becomes "12.5".
  const std::optional<std::string> params[] = {
      text("id").value_or(Sha256Hex(line)),
      text("kind").value_or("burn"),
      text("time"),
      text("station"),
      json.contains("com") && json["com"].is_number_integer() ? number("com") : std::nullopt,
      json.contains("board") && json["board"].is_number_integer() ? number("board")
                                                                  : std::nullopt,
      text("result"),
      text("failure_class"),
      number("duration_s"),
      line,
      file,
  };
  const char* values[11];
  for (size_t i = 0; i < 11; ++i) values[i] = params[i] ? params[i]->c_str() : nullptr;
  PGresult* result = PQexecParams(conn, kInsert, 11, nullptr, values, nullptr, nullptr, 0);
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!ok) {
    *error = Trimmed(PQresultErrorMessage(result));
    // A row the database refuses for itself (not for being away) must not hold up the others.
    *rowError = PQstatus(conn) == CONNECTION_OK;
  }
  PQclear(result);
  return ok;
}

}  // namespace

struct RecordDatabaseSink::Connection {
  PGconn* conn = nullptr;
  ~Connection() {
    if (conn) PQfinish(conn);
  }
  // A live connection is reused; otherwise it is opened again, so every reconnect passes
  // EnsureSchema, and a schema error drops the new connection.
  bool Ready(const std::string& url, std::string* error) {
    if (conn && PQstatus(conn) == CONNECTION_OK) return true;
    if (conn) PQfinish(conn);
    conn = ConnectTo(url, error);
    if (!conn) return false;
    *error = EnsureSchema(conn);
    if (!error->empty()) {
      PQfinish(conn);
      conn = nullptr;
      return false;
    }
    return true;
  }
  // Sends lines (one transaction); false when the database could not take them.
  bool Send(const std::vector<std::pair<std::string, std::string>>& lines, std::string* error) {
    // A failed insert aborts the transaction, so the whole batch rolls back; a lost connection
    // returns the insert's error, while a refused row is logged and the batch is sent again
    // without it.
    if (!Exec(conn, "BEGIN", error)) return false;
    for (const auto& [line, file] : lines) {
      bool rowError = false;
      std::string why;
      if (InsertLine(conn, line, file, &rowError, &why)) continue;
      std::string ignored;
      Exec(conn, "ROLLBACK", &ignored);
      if (!rowError) {
        *error = why;
        return false;
      }
      // Send the others again without the refused one, which stays in its file.
      std::fprintf(stderr, "record store: a record was refused (%s); it stays in %s\n",
                   why.c_str(), file.c_str());
      std::vector<std::pair<std::string, std::string>> rest;
      for (const auto& item : lines) {
        // Every line with the same text as the refused one is left out, so each retry is shorter
        // by at least one line and the recursion ends.
        if (item.first != line) rest.push_back(item);
      }
      return Send(rest, error);
    }
    return Exec(conn, "COMMIT", error);
  }
};

RecordDatabaseSink::RecordDatabaseSink(RecordDatabaseOptions options)
    : m_options(std::move(options)), m_db(std::make_unique<Connection>()) {
  // The catch-up file starts as behind, and nextTry in Run starts at now, so the first pass sends
  // it whole before any queued record; m_behind is set before the thread starts.
  if (!m_options.catchUpFile.empty()) m_behindFiles.insert(m_options.catchUpFile);
  m_behind = !m_behindFiles.empty();
  m_thread = std::thread([this] { Run(); });
}

RecordDatabaseSink::~RecordDatabaseSink() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // stop is set under the lock so Run's wait predicate sees it; join then waits for Run's last
    // pass.
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void RecordDatabaseSink::Append(const JsonRecord& record, const std::string& file, bool written) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The caller only formats and queues the line; written decides where it waits if sending
    // fails.
    m_queue.push_back({JsonLine(record), file, written});
  }
  m_changed.notify_all();
}

bool RecordDatabaseSink::Flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_lock);
  // Run notifies at the end of every pass, so the predicate is checked again then; it holds once
  // nothing is queued, no pass runs and nothing is behind.
  return m_changed.wait_for(lock, limit,
                            [this] { return m_queue.empty() && !m_busy && !m_behind; });
}

bool RecordDatabaseSink::Behind() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_behind;
}

void RecordDatabaseSink::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  auto nextTry = std::chrono::steady_clock::now();
  bool failing = false;
  while (true) {
    // While behind, the wait ends only at nextTry or stop, so new records gather in the queue
    // until the retry time; otherwise any queued record wakes the worker.
    m_changed.wait_until(lock, m_behind ? nextTry : std::chrono::steady_clock::time_point::max(),
                         [&] {
                           return m_stop || (!m_behind && !m_queue.empty()) ||
                                  (m_behind && std::chrono::steady_clock::now() >= nextTry);
                         });
    // At the end: one last try for what is queued; what fails is in the files.
    if (m_stop && (m_queue.empty() || failing)) break;
    // The queue, behind files and unwritten lines are copied under the lock and the lock is
    // dropped for the network work, so Append never waits on the database; m_busy keeps Flush from
    // returning meanwhile.
    std::vector<Item> items(m_queue.begin(), m_queue.end());
    m_queue.clear();
    const std::set<std::string> files = m_behindFiles;
    const std::vector<std::string> unwritten = m_unwritten;
    m_busy = true;
    lock.unlock();

    std::string error;
    bool ok = m_db->Ready(m_options.url, &error);
    // Files first (whole, in order), then what reached no file, then the new records.
    for (const std::string& file : files) {
      if (!ok) break;
      std::ifstream in(file, std::ios::binary);
      std::vector<std::pair<std::string, std::string>> batch;
      for (std::string line; ok && std::getline(in, line);) {
        if (line.empty()) continue;
        batch.emplace_back(line, file);
        if (batch.size() == 500) {
          ok = m_db->Send(batch, &error);
          batch.clear();
        }
      }
      if (ok && !batch.empty()) ok = m_db->Send(batch, &error);
    }
    if (ok) {
      std::vector<std::pair<std::string, std::string>> batch;
      batch.reserve(unwritten.size() + items.size());
      for (const auto& line : unwritten) batch.emplace_back(line, "");
      for (const auto& item : items) batch.emplace_back(item.line, item.file);
      if (!batch.empty()) ok = m_db->Send(batch, &error);
    }

    lock.lock();
    m_busy = false;
    if (ok) {
      // Only what this pass took is cleared: the snapshot files, and as many unwritten lines from
      // the front as were sent.
      for (const auto& file : files) m_behindFiles.erase(file);
      m_unwritten.erase(m_unwritten.begin(),
                        m_unwritten.begin() + static_cast<std::ptrdiff_t>(unwritten.size()));
      m_behind = !m_behindFiles.empty() || !m_unwritten.empty();
    } else {
      // The records are in their files; those are sent again whole when the database is back.
      for (const auto& item : items) {
        // A record that reached a file makes that whole file behind; any other keeps its line in
        // m_unwritten until a pass sends it.
        if (item.written && !item.file.empty()) {
          m_behindFiles.insert(item.file);
        } else {
          m_unwritten.push_back(item.line);
        }
      }
      m_behind = true;
      nextTry = std::chrono::steady_clock::now() + m_options.retry;
    }
    // ok == failing holds only when the state flips, the first failure after success or the first
    // success after failure; the lock is released for the callback so it can call Behind without
    // blocking on m_lock.
    if (ok == failing && m_options.onState) {
      lock.unlock();
      // libpq's texts never carry the password; the URL is not repeated here.
      m_options.onState(ok ? std::string()
                           : "the line's record store cannot take records (" + error +
                                 "); they wait in the results files");
      lock.lock();
    }
    failing = !ok;
    m_changed.notify_all();
  }
}

std::string InitRecordStore(const std::string& url) {
  std::string error;
  PGconn* conn = ConnectTo(url, &error);
  if (!conn) return error;
  error = EnsureSchema(conn);
  PQfinish(conn);
  return error;
}

bool ReadStoredRecords(const std::string& url,
                       const std::function<void(const std::string&)>& line, std::string* error) {
  PGconn* conn = ConnectTo(url, error);
  if (!conn) return false;
  // Single-row mode hands each row to the callback as it arrives instead of holding the whole
  // table in memory.
  bool ok = PQsendQuery(conn,
                        "SELECT record::text FROM corvane_records.board_records "
                        "ORDER BY time, record_id") == 1 &&
            PQsetSingleRowMode(conn) == 1;
  if (!ok) *error = Trimmed(PQerrorMessage(conn));
  // PQgetResult is called until it returns null to finish the query; the closing PGRES_TUPLES_OK
  // carries no row, and only the first error is kept.
  while (PGresult* result = PQgetResult(conn)) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_SINGLE_TUPLE) {
      line(PQgetvalue(result, 0, 0));
    } else if (status != PGRES_TUPLES_OK && ok) {
      *error = Trimmed(PQresultErrorMessage(result));
      ok = false;
    }
    PQclear(result);
  }
  PQfinish(conn);
  return ok;
}

std::string ReadResultsDatabase(const std::wstring& iniPath) {
  std::wstring url;
  Zemora::ini(iniPath.c_str()).getString(L"STATION", L"RESULTS_DB", url);
  // Only spaces and tabs are trimmed; a missing value or one made only of them gives "".
  const auto first = url.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return "";
  const auto last = url.find_last_not_of(L" \t");
  return Zemora::Unicode_to_UTF8(url.substr(first, last - first + 1));
}

}  // namespace Corvane
