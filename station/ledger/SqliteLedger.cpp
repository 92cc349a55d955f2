/*
 * Keeps the identity ledger in one SQLite file: pools made of parts, the values handed out from
 * them, board claims and station sessions. Many slot threads use one SqliteLedger at once. Every
 * database step runs under the FairMutex mutex_, prepared statements are cached for the whole
 * object, and writes go through Transaction, which takes SQLite's write lock with BEGIN IMMEDIATE.
 * Reserve and MarkBurned are queued through Batched, so one thread commits several boards
 * together. OpenSqliteLedger checks the file before handing out the object, and Init must have
 * created the schema before pools, sessions or values can be used.
 */
#include "ledger/SqliteLedger.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ledger/PoolValues.h"
#include "ledger/ProcessAlive.h"
#include "package/StationIdentity.h"

namespace Corvane {
namespace {

// Claim states: the value states, and one more for a claim whose values went back to their pools.
[[maybe_unused]] constexpr int kFree = 0;
// States as stored in the state columns of claims and ledger_values; the SQL text below writes
// them as the bare numbers 0 to 4.
constexpr int kReserved = 1;
constexpr int kBurned = 2;
constexpr int kVoid = 3;
[[maybe_unused]] constexpr int kReleased = 4;

// The schema Init creates in one transaction. value is UNIQUE across the whole table: this stops a
// value from going out twice, and it lets INSERT OR IGNORE skip a value that already has a row.
// pool_parts.first is TEXT because a range's first value can exceed a signed 64-bit integer.
const char* const kSchema = R"sql(
CREATE TABLE pools(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  created_at TEXT NOT NULL);
-- A pool is one or more parts: ranges, counters or lists added one after the other.
CREATE TABLE pool_parts(
  id INTEGER PRIMARY KEY,
  pool_id INTEGER NOT NULL REFERENCES pools(id),
  first TEXT NOT NULL,
  step INTEGER NOT NULL,
  width INTEGER NOT NULL,
  prefix TEXT NOT NULL,
  suffix TEXT NOT NULL,
  format TEXT NOT NULL,
  size INTEGER NOT NULL,
  next_index INTEGER NOT NULL DEFAULT 0,
  added_at TEXT NOT NULL);
CREATE TABLE sessions(
  id INTEGER PRIMARY KEY,
  station TEXT NOT NULL,
  host TEXT NOT NULL,
  pid INTEGER NOT NULL,
  process_start INTEGER NOT NULL,
  started_at TEXT NOT NULL,
  heartbeat_at TEXT NOT NULL,
  heartbeat_ms INTEGER NOT NULL,
  ended_at TEXT,
  end_reason TEXT);
CREATE INDEX sessions_open ON sessions(station) WHERE ended_at IS NULL;
-- One board's claim: the values reserved for it together.
CREATE TABLE claims(
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id),
  socket INTEGER NOT NULL,
  package TEXT NOT NULL,
  label TEXT NOT NULL,
  state INTEGER NOT NULL,
  reserved_at TEXT NOT NULL,
  record_id TEXT,
  result TEXT,
  burned_at TEXT,
  reason TEXT,
  closed_at TEXT);
CREATE INDEX claims_label ON claims(label);
CREATE INDEX claims_record ON claims(record_id) WHERE record_id IS NOT NULL;
CREATE INDEX claims_open ON claims(session_id) WHERE state = 1;
-- Every value handed out, every listed value and every value voided by hand. A value exists once
-- in the whole ledger, whatever its pool.
CREATE TABLE ledger_values(
  id INTEGER PRIMARY KEY,
  pool_id INTEGER NOT NULL REFERENCES pools(id),
  part_id INTEGER NOT NULL REFERENCES pool_parts(id),
  idx INTEGER NOT NULL,
  value TEXT NOT NULL UNIQUE,
  state INTEGER NOT NULL,
  claim_id INTEGER REFERENCES claims(id),
  reason TEXT,
  voided_at TEXT);
CREATE INDEX values_by_state ON ledger_values(pool_id, state, part_id, idx);
CREATE INDEX values_by_claim ON ledger_values(claim_id) WHERE claim_id IS NOT NULL;
-- Values given back to their pool lose their claim; this keeps which board had held them.
CREATE TABLE releases(
  id INTEGER PRIMARY KEY,
  value_id INTEGER NOT NULL REFERENCES ledger_values(id),
  claim_id INTEGER NOT NULL REFERENCES claims(id),
  released_at TEXT NOT NULL);
)sql";

// Columns in the order ReadRecord reads them. The LEFT JOINs keep values that have no claim, whose
// claim and session columns come back NULL. The text ends in a blank so that a WHERE or ORDER BY
// can be appended.
const char* const kValueRecordSelect =
    "SELECT p.name, v.value, v.state, v.claim_id, s.station, c.session_id, c.socket, c.package, "
    "c.label, c.reserved_at, c.record_id, c.result, c.burned_at, v.reason, v.voided_at "
    "FROM ledger_values v JOIN pools p ON p.id = v.pool_id "
    "LEFT JOIN claims c ON c.id = v.claim_id LEFT JOIN sessions s ON s.id = c.session_id ";

// Wall-clock milliseconds. They are stored as heartbeat_ms and compared across hosts to judge
// whether a session is stale.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// UTC text in ISO form, with the milliseconds taken from ms % 1000.
std::string IsoTime(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// Any name other than "list" or "counter" reads as a range.
PoolKind KindFromName(const std::string& name) {
  if (name == "list") return PoolKind::List;
  if (name == "counter") return PoolKind::Counter;
  return PoolKind::Range;
}

// The slots of a station take turns in the order they asked: with a plain mutex a slot can lose
// the race for the connection to its eleven neighbours many times in a row.
class FairMutex {
 public:
  // A ticket lock: each caller draws the next ticket and sleeps until m_serving reaches it, so
  // threads enter in the order they arrived. It is not recursive: a thread that locks it twice
  // waits forever for its own ticket.
  void lock() {
    std::unique_lock guard(m_mutex);
    const std::uint64_t ticket = m_next++;
    m_turn.wait(guard, [&] { return m_serving == ticket; });
  }
  // Passes the turn to the next ticket. notify_all is used because every waiter must check whether
  // the turn is its own.
  void unlock() {
    std::lock_guard guard(m_mutex);
    ++m_serving;
    m_turn.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_turn;
  std::uint64_t m_next = 0;
  std::uint64_t m_serving = 0;
};

// A prepared statement of the connection's cache, reset and unbound when it goes out of scope.
class Statement {
 public:
  // Does not own stmt; the ledger's statements_ cache finalizes it. prepareRc_ keeps the failure
  // code of a statement that could not be prepared.
  explicit Statement(sqlite3_stmt* stmt, int prepareRc = SQLITE_OK)
      : stmt_(stmt), prepareRc_(prepareRc) {}
  // Resetting ends the statement's read and lets the next Prepare of the same SQL reuse it.
  // Clearing bindings stops old values from reaching a later call that binds fewer parameters.
  ~Statement() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }
  Statement& Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as
  // std::string(PoolKindName(...)) may die before Step.
  Statement& Bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindNull(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // A statement that could not be prepared steps to the reason (busy, damaged file).
  int Step() { return stmt_ ? sqlite3_step(stmt_) : prepareRc_; }
  // A NULL column reads as 0.
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // A NULL column reads as "", as do the claim columns of a value that has no claim.
  std::string Text(int col) const {
    const auto* text = sqlite3_column_text(stmt_, col);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_;
  int prepareRc_;
};

// Waits for another connection's write in short steps up to the busy limit. SQLite's own handler
// sleeps up to 100 ms at a time, which a slot waiting for a writer of a millisecond feels.
struct BusyWait {
  int limitMs = 0;
  std::chrono::steady_clock::time_point since;

  // SQLite calls this with count 0 on the first retry of a wait, so since marks when the wait
  // began. It sleeps 0.1 ms for the first 20 tries and 1 ms after that. Once limitMs have passed
  // it returns 0, the statement fails with SQLITE_BUSY, and Error reports Locked. With a 5000 ms
  // limit, a wait gives up after about 5 s.
  static int Handler(void* data, int count) {
    auto* wait = static_cast<BusyWait*>(data);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) wait->since = now;
    if (now - wait->since >= std::chrono::milliseconds(wait->limitMs)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(count < 20 ? 100 : 1000));
    return 1;
  }
};

// One computed part as LoadComputedParts reads it: its row id, the first index not yet tried, and
// its definition.
struct PartRow {
  std::int64_t id = 0;
  std::int64_t nextIndex = 0;
  PoolDefinition def;
};

// The SQLite IdentityLedger. Public calls take mutex_, or go through Batched, whose RunBatch takes
// it, before touching the connection. Methods named ...Locked and the other private helpers expect
// it to be held already.
class SqliteLedger final : public IdentityLedger {
 public:
  // The busy handler is given the address of busyWait_, so the object must stay where it was
  // built; OpenSqliteLedger keeps it in a unique_ptr.
  SqliteLedger(std::string path, sqlite3* db, int busyTimeoutMs, int schema)
      : path_(std::move(path)), db_(db), busyTimeoutMs_(busyTimeoutMs), schema_(schema) {
    busyWait_.limitMs = busyTimeoutMs;
    sqlite3_busy_handler(db_, &BusyWait::Handler, &busyWait_);
  }
  // Cached statements are finalized first, because sqlite3_close will not close a connection that
  // still has unfinalized statements.
  ~SqliteLedger() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  std::string Location() const override { return path_; }
  // Before the object is shared: the schema version found when the file was opened, and whether
  // commits wait for the disk.
  void SetSchema(int version) { schema_ = version; }
  void SetDurable(bool durable) {
    durable_ = durable;
    synchronous_ = -1;
  }

  // Does nothing on a file already at kSqliteLedgerSchema. Otherwise it switches the journal to
  // WAL, then writes the tables, application id and user version in one write transaction. A
  // failure rolls all of them back, so Init can simply be run again.
  LedgerError Init() override {
    std::lock_guard lock(mutex_);
    if (schema_ == kSqliteLedgerSchema) return {};
    if (LedgerError e = Exec("PRAGMA journal_mode=WAL")) return e;
    if (LedgerError e = Exec("BEGIN IMMEDIATE")) return e;
    LedgerError e = Exec(kSchema);
    if (!e) e = Exec("PRAGMA application_id=" + std::to_string(kSqliteLedgerApplicationId));
    if (!e) e = Exec("PRAGMA user_version=" + std::to_string(kSqliteLedgerSchema));
    if (!e) e = Exec("COMMIT");
    if (e) {
      // Ends the open transaction after a failed step, so the file holds either the whole schema
      // or none of it.
      Exec("ROLLBACK");
      return e;
    }
    schema_ = kSqliteLedgerSchema;
    return {};
  }

  LedgerError SchemaVersion(int* version) override {
    std::lock_guard lock(mutex_);
    *version = schema_;
    return {};
  }

  // Checks the spec and the list values before taking the lock. Then, in one transaction, it
  // refuses any value that another part could already give and adds the new part. Adding to an
  // existing pool of the same kind appends a part, so a pool can grow range by range.
  LedgerError AddPool(const PoolSpec& newPool) override {
    PoolDefinition def;
    std::string why;
    if (!DefinePool(newPool, &def, &why)) return {LedgerErrc::Invalid, why};
    std::vector<std::string> values;
    if (newPool.kind == PoolKind::List) {
      std::set<std::string> seen;
      for (const auto& raw : newPool.values) {
        std::string value;
        // NormaliseValue gives each listed value the spelling the pool stores. Duplicates are
        // compared after this step, so two spellings of one value are refused as a duplicate.
        if (!NormaliseValue(newPool.name, raw, &value, &why)) return {LedgerErrc::Invalid, why};
        if (!seen.insert(value).second) {
          return {LedgerErrc::Invalid, "value " + value + " is twice in the list"};
        }
        values.push_back(value);
      }
    }
    std::lock_guard lock(mutex_);
    if (LedgerError e = NeedSchema()) return e;
    Transaction tx(*this);
    if (tx.error) return tx.error;
    const std::string now = IsoTime(NowMs());

    std::int64_t poolId = 0;
    {
      Statement find = Prepare("SELECT id, kind FROM pools WHERE name = ?1");
      find.Bind(1, newPool.name);
      const int rc = find.Step();
      // A pool of this name exists already; the new part joins it only when the kinds match.
      if (rc == SQLITE_ROW) {
        poolId = find.Int(0);
        if (KindFromName(find.Text(1)) != newPool.kind) {
          return {LedgerErrc::Exists, "pool " + newPool.name + " is a " + find.Text(1) +
                                          " pool: it cannot take a " + PoolKindName(newPool.kind)};
        }
      } else if (rc != SQLITE_DONE) {
        return Error(rc);
      }
    }
    // Nothing any pool can hand out may come twice.
    std::vector<PartRow> parts;
    // Loads every computed part of every pool, this pool's own included, so a new range cannot
    // overlap an earlier part of the same pool either.
    if (LedgerError e = LoadComputedParts(0, &parts)) return e;
    if (def.Computed()) {
      for (const auto& part : parts) {
        if (PoolsOverlap(def, part.def)) {
          return {LedgerErrc::Exists, DescribePool(def) + " overlaps pool " + part.def.name + " (" +
                                          DescribePool(part.def) + ")"};
        }
      }
      // Computed parts have no rows for values not yet handed out. So a new computed part is
      // checked against every listed value by asking whether it would produce that value.
      Statement listed = Prepare(
          "SELECT v.value, p.name FROM ledger_values v JOIN pools p ON p.id = v.pool_id "
          "WHERE p.kind = 'list'");
      int rc;
      while ((rc = listed.Step()) == SQLITE_ROW) {
        if (PoolIndexOf(def, listed.Text(0))) {
          return {LedgerErrc::Exists, DescribePool(def) + " holds " + listed.Text(0) +
                                          ", which pool " + listed.Text(1) + " already lists"};
        }
      }
      if (rc != SQLITE_DONE) return Error(rc);
    } else {
      // A listed value must not be one that a computed part could produce later. A value that
      // another list already stored is caught by the UNIQUE value column on insert.
      for (const auto& value : values) {
        for (const auto& part : parts) {
          if (PoolIndexOf(part.def, value)) {
            return {LedgerErrc::Exists, "value " + value + " is already in pool " + part.def.name +
                                            " (" + DescribePool(part.def) + ")"};
          }
        }
      }
    }

    // A new pool name gets its pools row here, only after every check has passed.
    if (poolId == 0) {
      Statement insert = Prepare("INSERT INTO pools(name, kind, created_at) VALUES(?1, ?2, ?3)");
      insert.Bind(1, newPool.name).Bind(2, std::string(PoolKindName(newPool.kind))).Bind(3, now);
      if (int rc = insert.Step(); rc != SQLITE_DONE) return Error(rc);
      poolId = sqlite3_last_insert_rowid(db_);
    }
    Statement part = Prepare(
        "INSERT INTO pool_parts(pool_id, first, step, width, prefix, suffix, format, size, "
        "next_index, added_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    // first is written as decimal text. For a list, first, step and width stay at their defaults
    // and next_index equals size.
    part.Bind(1, poolId)
        .Bind(2, std::to_string(def.first))
        .Bind(3, static_cast<std::int64_t>(def.step))
        .Bind(4, std::int64_t{def.width})
        .Bind(5, def.prefix)
        .Bind(6, def.suffix)
        .Bind(7, def.format)
        .Bind(8, static_cast<std::int64_t>(def.size))
        .Bind(9, def.Computed() ? std::int64_t{0} : static_cast<std::int64_t>(def.size))
        .Bind(10, now);
    if (int rc = part.Step(); rc != SQLITE_DONE) return Error(rc);
    const std::int64_t partId = sqlite3_last_insert_rowid(db_);
    std::int64_t index = 0;
    // Listed values become free rows (state 0) numbered 0, 1, 2 and so on within their part, which
    // is the order TakeValueLocked hands them out in.
    for (const auto& value : values) {
      Statement insert = Prepare(
          "INSERT INTO ledger_values(pool_id, part_id, idx, value, state) "
          "VALUES(?1, ?2, ?3, ?4, 0)");
      insert.Bind(1, poolId).Bind(2, partId).Bind(3, index++).Bind(4, value);
      const int rc = insert.Step();
      // The UNIQUE value column fired: another list already stored this value. Transaction's
      // destructor rolls back the pool and part rows written above.
      if (rc == SQLITE_CONSTRAINT) {
        return {LedgerErrc::Exists, "value " + value + " is already in pool " + PoolOfValue(value)};
      }
      if (rc != SQLITE_DONE) return Error(rc);
    }
    return tx.Commit();
  }

  // All names are read to the end first; then each pool's status is read in turn through
  // StatusLocked.
  LedgerError ListPools(std::vector<PoolStatus>* pools) override {
    std::lock_guard lock(mutex_);
    if (LedgerError e = NeedSchema()) return e;
    pools->clear();
    std::vector<std::string> names;
    {
      Statement all = Prepare("SELECT name FROM pools ORDER BY id");
      int rc;
      while ((rc = all.Step()) == SQLITE_ROW) names.push_back(all.Text(0));
      if (rc != SQLITE_DONE) return Error(rc);
    }
    for (const auto& name : names) {
      PoolStatus status;
      if (LedgerError e = StatusLocked(name, &status)) return e;
      pools->push_back(status);
    }
    return {};
  }

  LedgerError PoolStatusOf(const std::string& pool, PoolStatus* status) override {
    std::lock_guard lock(mutex_);
    if (LedgerError e = NeedSchema()) return e;
    return StatusLocked(pool, status);
  }

  // Opens this object's session for a station. In the same transaction it ends every other open
  // session of that station that is found dead, voiding the values that session held reserved;
  // those values come back in started->voided. session_ is set only after the commit succeeds, so
  // a failed start leaves the object without a session.
  LedgerError StartSession(const SessionOptions& options, SessionStart* started) override {
    std::lock_guard lock(mutex_);
    if (LedgerError e = NeedSchema()) return e;
    // One session per object: a second StartSession is refused until EndSession.
    if (session_ != 0) return {LedgerErrc::WrongState, "a session is already started"};
    if (options.station.empty()) return {LedgerErrc::Invalid, "a session needs a station id"};
    const std::string host = options.host.empty() ? HostName() : options.host;
    Transaction tx(*this);
    if (tx.error) return tx.error;
    const std::int64_t nowMs = NowMs();
    const std::string now = IsoTime(nowMs);
    // The pid and the process's start ticks together let a later start on this host tell this
    // process apart from one that reused its pid.
    const int pid = CurrentProcessId();
    Statement insert = Prepare(
        "INSERT INTO sessions(station, host, pid, process_start, started_at, heartbeat_at, "
        "heartbeat_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?5, ?6)");
    insert.Bind(1, options.station)
        .Bind(2, host)
        .Bind(3, std::int64_t{pid})
        .Bind(4, static_cast<std::int64_t>(ProcessStartTicks(pid)))
        .Bind(5, now)
        .Bind(6, nowMs);
    if (int rc = insert.Step(); rc != SQLITE_DONE) return Error(rc);
    const std::int64_t session = sqlite3_last_insert_rowid(db_);

    struct Earlier {
      std::int64_t id;
      std::string host;
      int pid;
      std::uint64_t start;
      std::int64_t heartbeatMs;
    };
    std::vector<Earlier> earlier;
    {
      Statement open = Prepare(
          "SELECT id, host, pid, process_start, heartbeat_ms FROM sessions "
          "WHERE station = ?1 AND ended_at IS NULL AND id <> ?2");
      open.Bind(1, options.station).Bind(2, session);
      int rc;
      while ((rc = open.Step()) == SQLITE_ROW) {
        earlier.push_back({open.Int(0), open.Text(1), static_cast<int>(open.Int(2)),
                           static_cast<std::uint64_t>(open.Int(3)), open.Int(4)});
      }
      if (rc != SQLITE_DONE) return Error(rc);
    }
    SessionStart result;
    result.session = session;
    // An earlier session on the same host is dead when its process (pid and start ticks) no longer
    // runs. On another host, where processes cannot be seen, it is dead when its last heartbeat is
    // older than staleAfterMs. With 60000, a heartbeat 90 s old ends the session and one 30 s old
    // leaves it open.
    for (const auto& e : earlier) {
      const bool dead = e.host == host ? !ProcessAlive(e.pid, e.start)
                                       : nowMs - e.heartbeatMs > options.staleAfterMs;
      // Sessions still alive stay open, so two processes of one station can hold sessions at the
      // same time.
      if (!dead) continue;
      const std::string reason = "station " + options.station + " stopped (session " +
                                 std::to_string(e.id) + ", process " + std::to_string(e.pid) +
                                 " on " + e.host +
                                 ") while the value was reserved: it may be on a board";
      if (LedgerError err = VoidSessionLocked(e.id, reason, "died", now, &result.voided)) {
        return err;
      }
    }
    if (LedgerError e = tx.Commit()) return e;
    session_ = session;
    station_ = options.station;
    *started = std::move(result);
    return {};
  }

  // Commits lazily: losing a heartbeat only makes the session look older than it is.
  LedgerError Heartbeat() override {
    std::lock_guard lock(mutex_);
    if (session_ == 0) return NoSession();
    Transaction tx(*this, Commit::Lazy);
    if (tx.error) return tx.error;
    if (LedgerError e = BeatLocked()) return e;
    return tx.Commit();
  }

  // Voids the values this session still holds reserved and ends the session. session_ is cleared
  // only after the commit, so a failed end can be tried again.
  LedgerError EndSession() override {
    std::lock_guard lock(mutex_);
    if (session_ == 0) return NoSession();
    Transaction tx(*this);
    if (tx.error) return tx.error;
    std::vector<ValueRecord> voided;
    if (LedgerError e = VoidSessionLocked(
            session_, "station " + station_ + " closed while the value was reserved", "closed",
            IsoTime(NowMs()), &voided)) {
      return e;
    }
    if (LedgerError e = tx.Commit()) return e;
    session_ = 0;
    return {};
  }

  LedgerError Reserve(const std::vector<std::string>& pools, const ClaimRequest& request,
                      Claim* claim) override {
    // Checked before any lock: a claim takes one value from each pool, so at least one pool must
    // be named and none may be named twice.
    if (pools.empty()) return {LedgerErrc::Invalid, "no pool named for the board"};
    if (std::set<std::string>(pools.begin(), pools.end()).size() != pools.size()) {
      return {LedgerErrc::Invalid, "a pool is named twice for one board"};
    }
    Claim result;
    // Runs in a group commit with a durable commit. The claim row and one value per pool are all
    // written, or all undone by the item's savepoint if a pool is dry or a write fails. result is
    // filled on the batch leader's thread while this thread waits, and is copied to *claim only on
    // success.
    LedgerError error = Batched(Commit::Durable, [&]() -> LedgerError {
      if (session_ == 0) return NoSession();
      const std::string now = IsoTime(NowMs());
      // An empty label skips the check. A label is taken while its claim is reserved, or burned
      // with result "ok". A label on a voided, released or failed board may be used again.
      if (!request.label.empty()) {
        Statement taken = Prepare(
            "SELECT c.state, c.socket, s.station FROM claims c JOIN sessions s ON s.id = "
            "c.session_id WHERE c.label = ?1 AND (c.state = 1 OR (c.state = 2 AND c.result = "
            "'ok')) "
            "LIMIT 1");
        taken.Bind(1, request.label);
        const int rc = taken.Step();
        if (rc == SQLITE_ROW) {
          const bool burned = taken.Int(0) == kBurned;
          return {LedgerErrc::DuplicateLabel,
                  "label " + request.label +
                      (burned ? " is already on a burned board (station "
                              : " is already bound to the board in station ") +
                      taken.Text(2) + ", socket " + std::to_string(taken.Int(1)) + ")"};
        }
        if (rc != SQLITE_DONE) return Error(rc);
      }
      // The claim is inserted as reserved (state 1) before its values, because they point to it
      // through claim_id.
      Statement insert = Prepare(
          "INSERT INTO claims(session_id, socket, package, label, state, reserved_at) "
          "VALUES(?1, ?2, ?3, ?4, 1, ?5)");
      insert.Bind(1, session_)
          .Bind(2, std::int64_t{request.socket})
          .Bind(3, request.package)
          .Bind(4, request.label)
          .Bind(5, now);
      if (int rc = insert.Step(); rc != SQLITE_DONE) return Error(rc);
      result.id = sqlite3_last_insert_rowid(db_);
      // Values are taken in the order the pools are named, and claim->values keeps that order.
      for (const auto& pool : pools) {
        std::string value;
        if (LedgerError e = TakeValueLocked(pool, result.id, &value)) return e;
        result.values.push_back({pool, value});
      }
      // Every change also counts as a heartbeat of the session.
      return BeatLocked();
    });
    if (error) return error;
    *claim = std::move(result);
    return {};
  }

  LedgerError MarkBurned(std::int64_t claim, const BurnOutcome& outcome) override {
    return Batched(Commit::Lazy, [&]() -> LedgerError {
      if (LedgerError e = OwnReservedClaim(claim)) return e;
      const std::string now = IsoTime(NowMs());
      // Only values still reserved move to burned (state 2). They keep their claim_id, so Find
      // still reaches them by label or record id. burned_at and closed_at get the same time.
      Statement values =
          Prepare("UPDATE ledger_values SET state = 2 WHERE claim_id = ?1 AND state = 1");
      values.Bind(1, claim);
      if (int rc = values.Step(); rc != SQLITE_DONE) return Error(rc);
      Statement update = Prepare(
          "UPDATE claims SET state = 2, record_id = ?2, result = ?3, burned_at = ?4, "
          "closed_at = ?4 WHERE id = ?1");
      update.Bind(1, claim).Bind(2, outcome.recordId).Bind(3, outcome.result).Bind(4, now);
      if (int rc = update.Step(); rc != SQLITE_DONE) return Error(rc);
      return BeatLocked();
    });
  }

  // Gives the claim's reserved values back to their pools. They become free rows again, and
  // TakeValueLocked offers them before any new value.
  LedgerError Release(std::int64_t claim) override {
    std::lock_guard lock(mutex_);
    Transaction tx(*this, Commit::Lazy);
    if (tx.error) return tx.error;
    if (LedgerError e = OwnReservedClaim(claim)) return e;
    const std::string now = IsoTime(NowMs());
    // The history rows are written first: the update below clears claim_id, after which the
    // claim's values could no longer be found.
    Statement history = Prepare(
        "INSERT INTO releases(value_id, claim_id, released_at) "
        "SELECT id, claim_id, ?2 FROM ledger_values WHERE claim_id = ?1 AND state = 1");
    history.Bind(1, claim).Bind(2, now);
    if (int rc = history.Step(); rc != SQLITE_DONE) return Error(rc);
    Statement values = Prepare(
        "UPDATE ledger_values SET state = 0, claim_id = NULL WHERE claim_id = ?1 AND state = 1");
    values.Bind(1, claim);
    if (int rc = values.Step(); rc != SQLITE_DONE) return Error(rc);
    // State 4 marks a claim whose values went back to their pools.
    Statement update = Prepare("UPDATE claims SET state = 4, closed_at = ?2 WHERE id = ?1");
    update.Bind(1, claim).Bind(2, now);
    if (int rc = update.Step(); rc != SQLITE_DONE) return Error(rc);
    if (LedgerError e = BeatLocked()) return e;
    return tx.Commit();
  }

  // A reason is required; it is stored on each value and on the claim.
  LedgerError VoidClaim(std::int64_t claim, const std::string& reason) override {
    if (reason.empty()) return {LedgerErrc::Invalid, "a value is voided with a reason"};
    std::lock_guard lock(mutex_);
    Transaction tx(*this, Commit::Lazy);
    if (tx.error) return tx.error;
    if (LedgerError e = OwnReservedClaim(claim)) return e;
    const std::string now = IsoTime(NowMs());
    if (LedgerError e = VoidClaimLocked(claim, reason, now)) return e;
    if (LedgerError e = BeatLocked()) return e;
    return tx.Commit();
  }

  // Voids one value by hand. An existing free or reserved row becomes void. A value of a computed
  // pool that was never handed out gets a void row of its own, so TakeValueLocked skips it later.
  // Burned and already void values are refused, and text that no pool holds gives NotFound.
  LedgerError VoidValue(const std::string& text, const std::string& reason,
                        ValueRecord* voided) override {
    if (reason.empty()) return {LedgerErrc::Invalid, "a value is voided with a reason"};
    std::lock_guard lock(mutex_);
    if (LedgerError e = NeedSchema()) return e;
    Transaction tx(*this);
    if (tx.error) return tx.error;
    const std::string now = IsoTime(NowMs());
    std::vector<ValueRecord> rows;
    // ?1 is the text as given and ?2 the pools' spelling of it, so "0a:1b:..." also finds a row
    // stored as "0A1B...".
    if (LedgerError e = RecordsLocked("WHERE v.value IN (?1, ?2)", text, &rows)) return e;
    std::string canonical;
    if (!rows.empty()) {
      const ValueRecord& row = rows.front();
      canonical = row.value;
      if (row.state == ValueState::Burned) {
        return {LedgerErrc::WrongState, "value " + row.value + " of pool " + row.pool +
                                            " is burned on a board (record " + row.recordId +
                                            "): it is not voided"};
      }
      if (row.state == ValueState::Void) {
        return {LedgerErrc::WrongState,
                "value " + row.value + " is already void (" + row.reason + ")"};
      }
      // A reserved value keeps its claim_id when voided this way.
      Statement update = Prepare(
          "UPDATE ledger_values SET state = 3, reason = ?2, voided_at = ?3 WHERE value = ?1");
      update.Bind(1, row.value).Bind(2, reason).Bind(3, now);
      if (int rc = update.Step(); rc != SQLITE_DONE) return Error(rc);
    } else {
      std::vector<PartRow> parts;
      if (LedgerError e = LoadComputedParts(0, &parts)) return e;
      bool found = false;
      for (const auto& part : parts) {
        const auto index = IndexInPart(part, text);
        // The first part that holds the text is used, and later matches are skipped.
        if (!index || found) continue;
        // The pool's own spelling, so that the pool meets this row when it gets there.
        canonical = PoolValueAt(part.def, *index);
        // ?1 serves twice: as the new row's part_id, and to look up the pool_id of that part.
        Statement insert = Prepare(
            "INSERT INTO ledger_values(pool_id, part_id, idx, value, state, reason, voided_at) "
            "SELECT pool_id, ?1, ?2, ?3, 3, ?4, ?5 FROM pool_parts WHERE id = ?1");
        insert.Bind(1, part.id)
            .Bind(2, static_cast<std::int64_t>(*index))
            .Bind(3, canonical)
            .Bind(4, reason)
            .Bind(5, now);
        if (int rc = insert.Step(); rc != SQLITE_DONE) return Error(rc);
        found = true;
      }
      if (!found) return {LedgerErrc::NotFound, "value " + text + " is in no pool"};
    }
    // Read again in the canonical spelling, so *voided shows the row as it now stands, reason and
    // voided_at included.
    rows.clear();
    if (LedgerError e = RecordsLocked("WHERE v.value IN (?1, ?2)", canonical, &rows)) return e;
    if (LedgerError e = tx.Commit()) return e;
    if (!rows.empty()) *voided = rows.front();
    return {};
  }

  // Finds values by their text, or by the label or record id of the claim holding them, in the
  // order the rows were made. A value of a computed pool that has no row yet is reported as a Free
  // record built from its part, with no claim data.
  LedgerError Find(const std::string& text, std::vector<ValueRecord>* found) override {
    std::lock_guard lock(mutex_);
    if (LedgerError e = NeedSchema()) return e;
    found->clear();
    if (LedgerError e = RecordsLocked(
            "WHERE v.value IN (?1, ?2) OR v.claim_id IN "
            "(SELECT id FROM claims WHERE label = ?1 OR record_id = ?1) ORDER BY v.id",
            text, found)) {
      return e;
    }
    if (found->empty()) {
      std::vector<PartRow> parts;
      if (LedgerError e = LoadComputedParts(0, &parts)) return e;
      for (const auto& part : parts) {
        const auto index = IndexInPart(part, text);
        if (!index || !found->empty()) continue;
        ValueRecord free;
        free.pool = part.def.name;
        free.value = PoolValueAt(part.def, *index);
        free.state = ValueState::Free;
        found->push_back(free);
      }
    }
    if (found->empty()) return {LedgerErrc::NotFound, text + " is in no pool and on no board"};
    return {};
  }

  // visit runs while mutex_ is held and the statement is open, so it must not call back into the
  // ledger, since FairMutex is not recursive. Values of computed parts that were never handed out
  // have no row and are not visited.
  LedgerError ForEachValue(const std::function<void(const ValueRecord&)>& visit) override {
    std::lock_guard lock(mutex_);
    if (LedgerError e = NeedSchema()) return e;
    Statement all =
        Prepare(std::string(kValueRecordSelect) + "ORDER BY v.pool_id, v.part_id, v.idx");
    int rc;
    while ((rc = all.Step()) == SQLITE_ROW) visit(ReadRecord(all));
    if (rc != SQLITE_DONE) return Error(rc);
    return {};
  }

  // Maps a SQLite result to the ledger's errors, naming the file.
  LedgerError Error(int rc) const {
    const std::string detail = sqlite3_errmsg(db_);
    switch (rc & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return {LedgerErrc::Locked, "ledger " + path_ + " is locked by another process (waited " +
                                        std::to_string(busyTimeoutMs_) + " ms)"};
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
        return {LedgerErrc::Damaged, "ledger " + path_ + " is damaged (" + detail +
                                         "); keep it for inspection and restore a copy"};
      case SQLITE_FULL:
        return {LedgerErrc::Io, "ledger " + path_ + ": the disk is full"};
      case SQLITE_READONLY:
        return {LedgerErrc::Io, "ledger " + path_ + " cannot be written (" + detail + ")"};
      default:
        return {LedgerErrc::Io, "ledger " + path_ + ": " + detail};
    }
  }

 private:
  // BEGIN IMMEDIATE takes the write lock at once (waiting up to the busy limit), so that two
  // writers never both read a pool's next free value.
  // Durable commits wait for the disk: what hands out or takes away a value (a power cut must
  // not undo it, or a value could go out twice). Lazy ones do not: losing one leaves the values
  // reserved by a session that is gone, which the station's next start voids, so nothing is ever
  // handed out twice; it halves the waits for the disk of a board.
  enum class Commit { Durable, Lazy };
  void SetCommit(Commit commit) {
    const int level = !durable_ ? 0 : commit == Commit::Durable ? 2 : 1;  // OFF, NORMAL, FULL
    if (level == synchronous_) return;
    static const char* const kPragmas[] = {"PRAGMA synchronous=OFF", "PRAGMA synchronous=NORMAL",
                                           "PRAGMA synchronous=FULL"};
    if (!Exec(kPragmas[level])) synchronous_ = level;
  }

  // Group commit: a change of the hot path (a board's reservation, its burned mark) is queued;
  // the first caller to find no batch running takes every queued change into one transaction,
  // each under a savepoint of its own (a dry pool undoes only its board), and commits them with
  // one wait for the disk. Twelve slots asking at once then wait for one or two commits, not for
  // eleven.
  struct BatchItem {
    const std::function<LedgerError()>* work;
    Commit commit;
    LedgerError result;
    bool done = false;
  };

  // item lives on this thread's stack. Another thread may run its work and fill its result, which
  // is read only after done is set under batchMutex_. A caller that finds a leader waits: if the
  // leader ran its item, it returns that result, otherwise it becomes the leader itself.
  LedgerError Batched(Commit commit, const std::function<LedgerError()>& work) {
    BatchItem item{&work, commit, {}};
    std::unique_lock guard(batchMutex_);
    queue_.push_back(&item);
    while (!item.done && leading_) batchDone_.wait(guard);
    if (item.done) return item.result;
    leading_ = true;
    // A new leader's own item is still in queue_, so the first batch it takes includes it. Items
    // queued while the batch runs wait for the next leader.
    while (!item.done) {
      std::vector<BatchItem*> batch;
      batch.swap(queue_);
      // batchMutex_ is released while the batch runs, so other callers can keep queueing.
      guard.unlock();
      RunBatch(batch);
      guard.lock();
      for (BatchItem* done : batch) done->done = true;
    }
    // notify_all wakes every waiter. Those whose items are done return, and the first of the
    // others to run takes the lead.
    leading_ = false;
    batchDone_.notify_all();
    return item.result;
  }

  // Runs under mutex_, so a batch never interleaves with the ledger's other calls. A single
  // durable item makes the whole transaction durable.
  void RunBatch(const std::vector<BatchItem*>& batch) {
    std::lock_guard lock(mutex_);
    Commit commit = Commit::Lazy;
    for (const BatchItem* item : batch) {
      if (item->commit == Commit::Durable) commit = Commit::Durable;
    }
    Transaction tx(*this, commit);
    // BEGIN failed, for instance because the busy wait ran out: every item gets that error and
    // none of their work runs.
    if (tx.error) {
      for (BatchItem* item : batch) item->result = tx.error;
      return;
    }
    for (BatchItem* item : batch) {
      // Each item runs under the savepoint board. ROLLBACK TO undoes only that item's writes, so a
      // dry pool drops just that board's claim. RELEASE then removes the savepoint, which ROLLBACK
      // TO leaves in place. Items after a failed one still run.
      item->result = Exec("SAVEPOINT board");
      if (item->result) continue;
      item->result = (*item->work)();
      if (item->result) Exec("ROLLBACK TO board");
      if (LedgerError e = Exec("RELEASE board"); e && !item->result) item->result = e;
    }
    // A commit that fails undoes every change of the batch: none of them may report success.
    const LedgerError committed = tx.Commit();
    // An empty committed means success, and each item keeps its own result.
    if (!committed) return;
    for (BatchItem* item : batch) {
      if (!item->result) item->result = committed;
    }
  }

  // Scope guard for one write transaction. The destructor rolls back unless Commit ran, so every
  // early return undoes what the method wrote. error holds a failed BEGIN, which callers check
  // before writing.
  struct Transaction {
    explicit Transaction(SqliteLedger& l, Commit commit = Commit::Durable) : ledger(l) {
      ledger.SetCommit(commit);
      error = ledger.Exec("BEGIN IMMEDIATE");
    }
    ~Transaction() {
      if (!error && !done) ledger.Exec("ROLLBACK");
    }
    LedgerError Commit() {
      done = true;
      LedgerError e = ledger.Exec("COMMIT");
      // A failed COMMIT can leave the transaction open, as SQLITE_BUSY does. The rollback ends it,
      // so the connection is not left inside a transaction.
      if (e) ledger.Exec("ROLLBACK");
      return e;
    }
    SqliteLedger& ledger;
    LedgerError error;
    bool done = false;
  };

  // sqlite3_exec runs every statement in sql, which lets Init send the whole schema in one call.
  LedgerError Exec(const std::string& sql) {
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error(rc);
    return {};
  }

  // Statements are cached by their SQL text for the connection's life (SQLITE_PREPARE_PERSISTENT)
  // and handed out without ownership; each Statement resets its statement when it goes out of
  // scope. A failed prepare is finalized and gives a Statement whose Step returns the failure
  // code, never a row or done, so callers fall through to Error. SQLITE_ERROR is turned into
  // SQLITE_MISUSE.
  Statement Prepare(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
      sqlite3_stmt* stmt = nullptr;
      const int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Statement(nullptr, rc == SQLITE_ERROR ? SQLITE_MISUSE : rc);
      }
      it = statements_.emplace(sql, stmt).first;
    }
    return Statement(it->second);
  }

  // Only the exact current schema version passes.
  LedgerError NeedSchema() const {
    if (schema_ == kSqliteLedgerSchema) return {};
    return {LedgerErrc::NotInitialised,
            "ledger " + path_ + " holds no ledger yet: run corvane-ledger init"};
  }

  LedgerError NoSession() const { return {LedgerErrc::WrongState, "no ledger session is started"}; }

  // The text in the form NormaliseValue gives it for kWifiMacPool, or "" when NormaliseValue
  // refuses it.
  static std::string AddressForm(const std::string& text) {
    std::string normal, why;
    if (NormaliseValue(kWifiMacPool, text, &normal, &why)) return normal;
    return std::string();
  }

  // How the pools write text: "0a:1b:..." is "0A1B...", a range's "0a" is "0A".
  LedgerError SpellingLocked(const std::string& text, std::string* spelling) {
    std::vector<PartRow> parts;
    if (LedgerError e = LoadComputedParts(0, &parts)) return e;
    // The first computed part that holds the text, as given or in address form, supplies the
    // spelling. Failing that, the address form is used, and failing that the text unchanged.
    for (const auto& part : parts) {
      if (const auto index = IndexInPart(part, text)) {
        *spelling = PoolValueAt(part.def, *index);
        return {};
      }
    }
    const std::string address = AddressForm(text);
    *spelling = address.empty() ? text : address;
    return {};
  }

  // Where text (as given, or in its address form) sits in a computed part.
  static std::optional<std::uint64_t> IndexInPart(const PartRow& part, const std::string& text) {
    if (auto index = PoolIndexOf(part.def, text)) return index;
    const std::string address = AddressForm(text);
    if (!address.empty()) return PoolIndexOf(part.def, address);
    return std::nullopt;
  }

  // The name of the pool that stores value, or "?" when no row holds it or the read fails.
  std::string PoolOfValue(const std::string& value) {
    Statement s = Prepare(
        "SELECT p.name FROM ledger_values v JOIN pools p ON p.id = v.pool_id WHERE v.value = ?1");
    s.Bind(1, value);
    return s.Step() == SQLITE_ROW ? s.Text(0) : std::string("?");
  }

  // Columns follow kValueRecordSelect; a state number other than 1, 2 or 3 reads as Free.
  static ValueRecord ReadRecord(const Statement& s) {
    ValueRecord r;
    r.pool = s.Text(0);
    r.value = s.Text(1);
    const auto state = s.Int(2);
    r.state = state == kReserved ? ValueState::Reserved
              : state == kBurned ? ValueState::Burned
              : state == kVoid   ? ValueState::Void
                                 : ValueState::Free;
    r.claim = s.Int(3);
    r.station = s.Text(4);
    r.session = s.Int(5);
    r.socket = static_cast<int>(s.Int(6));
    r.package = s.Text(7);
    r.label = s.Text(8);
    r.reservedAt = s.Text(9);
    r.recordId = s.Text(10);
    r.result = s.Text(11);
    r.burnedAt = s.Text(12);
    r.reason = s.Text(13);
    r.voidedAt = s.Text(14);
    return r;
  }

  // Records matching `where` with ?1 = text and ?2 = the pools' own spelling of it.
  LedgerError RecordsLocked(const std::string& where, const std::string& text,
                            std::vector<ValueRecord>* out) {
    std::string spelling;
    if (LedgerError e = SpellingLocked(text, &spelling)) return e;
    Statement s = Prepare(std::string(kValueRecordSelect) + where);
    s.Bind(1, text);
    // Both parameters are bound even when where uses only ?1.
    s.Bind(2, spelling);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out->push_back(ReadRecord(s));
    if (rc != SQLITE_DONE) return Error(rc);
    return {};
  }

  // The computed parts of pool poolId (every pool's when 0), in the order they were added.
  LedgerError LoadComputedParts(std::int64_t poolId, std::vector<PartRow>* parts) {
    Statement s = Prepare(
        "SELECT pp.id, p.name, p.kind, pp.first, pp.step, pp.width, pp.prefix, pp.suffix, "
        "pp.format, pp.size, pp.next_index FROM pool_parts pp JOIN pools p ON p.id = pp.pool_id "
        "WHERE p.kind <> 'list' AND (?1 = 0 OR pp.pool_id = ?1) ORDER BY pp.id");
    s.Bind(1, poolId);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      PartRow part;
      part.id = s.Int(0);
      part.def.name = s.Text(1);
      part.def.kind = KindFromName(s.Text(2));
      // first is stored as text. Text that stoull cannot read is reported as Damaged.
      try {
        part.def.first = std::stoull(s.Text(3));
      } catch (...) {
        return {LedgerErrc::Damaged, "ledger " + path_ + " holds a pool part with a bad start"};
      }
      part.def.step = static_cast<std::uint64_t>(s.Int(4));
      part.def.width = static_cast<int>(s.Int(5));
      part.def.prefix = s.Text(6);
      part.def.suffix = s.Text(7);
      part.def.format = s.Text(8);
      part.def.size = static_cast<std::uint64_t>(s.Int(9));
      part.nextIndex = s.Int(10);
      parts->push_back(part);
    }
    if (rc != SQLITE_DONE) return Error(rc);
    return {};
  }

  // One value of pool for the claim: a free row first (listed or given back), else the next
  // value of the pool's computed parts that nothing holds yet.
  LedgerError TakeValueLocked(const std::string& pool, std::int64_t claim, std::string* value) {
    std::int64_t poolId = 0;
    {
      Statement find = Prepare("SELECT id FROM pools WHERE name = ?1");
      find.Bind(1, pool);
      const int rc = find.Step();
      if (rc == SQLITE_DONE) return {LedgerErrc::NotFound, "the ledger has no pool " + pool};
      if (rc != SQLITE_ROW) return Error(rc);
      poolId = find.Int(0);
    }
    {
      // Free rows come first, lowest part and index first. These are listed values and values
      // released from claims.
      Statement free = Prepare(
          "SELECT id, value FROM ledger_values WHERE pool_id = ?1 AND state = 0 "
          "ORDER BY part_id, idx LIMIT 1");
      free.Bind(1, poolId);
      const int rc = free.Step();
      if (rc == SQLITE_ROW) {
        const std::int64_t id = free.Int(0);
        *value = free.Text(1);
        Statement take = Prepare(
            "UPDATE ledger_values SET state = 1, claim_id = ?2 WHERE id = ?1 AND state = 0");
        take.Bind(1, id).Bind(2, claim);
        if (int r = take.Step(); r != SQLITE_DONE) return Error(r);
        if (sqlite3_changes(db_) != 1) return {LedgerErrc::Io, "ledger " + path_ + " changed"};
        return {};
      }
      if (rc != SQLITE_DONE) return Error(rc);
    }
    std::vector<PartRow> parts;
    if (LedgerError e = LoadComputedParts(poolId, &parts)) return e;
    // Parts are tried in the order they were added; a part is passed over once its next_index
    // reaches size.
    for (auto& part : parts) {
      std::int64_t next = part.nextIndex;
      bool taken = false;
      while (!taken && static_cast<std::uint64_t>(next) < part.def.size) {
        const std::string candidate = PoolValueAt(part.def, static_cast<std::uint64_t>(next));
        // INSERT OR IGNORE: a candidate whose value already has a row is skipped without error,
        // and the walk goes on to the next index.
        Statement insert = Prepare(
            "INSERT OR IGNORE INTO ledger_values(pool_id, part_id, idx, value, state, claim_id) "
            "VALUES(?1, ?2, ?3, ?4, 1, ?5)");
        insert.Bind(1, poolId).Bind(2, part.id).Bind(3, next).Bind(4, candidate).Bind(5, claim);
        if (int rc = insert.Step(); rc != SQLITE_DONE) return Error(rc);
        // A value voided by hand before it was handed out already has its row: skip it.
        taken = sqlite3_changes(db_) == 1;
        if (taken) *value = candidate;
        ++next;
      }
      // next_index is saved even when nothing was taken, so skipped indices are not tried again.
      // With next_index 5 and the values at 5 and 6 voided, index 7 is taken and next_index
      // becomes 8.
      if (next != part.nextIndex) {
        Statement advance = Prepare("UPDATE pool_parts SET next_index = ?2 WHERE id = ?1");
        advance.Bind(1, part.id).Bind(2, next);
        if (int rc = advance.Step(); rc != SQLITE_DONE) return Error(rc);
      }
      if (taken) return {};
    }
    // No part had a value left; the counts in the message come from StatusLocked.
    PoolStatus status;
    if (LedgerError e = StatusLocked(pool, &status)) return e;
    return {LedgerErrc::PoolDry,
            "pool " + pool + " has no value left (" + std::to_string(status.burned) + " burned, " +
                std::to_string(status.reserved) + " reserved, " + std::to_string(status.voided) +
                " void): add values with corvane-ledger pool add " + pool};
  }

  // Sums the sizes of all parts, list parts included, and counts rows by state; free is what
  // remains. With size 1000, 3 reserved, 40 burned and 2 void, free is 955. A name not in the
  // ledger gives NotFound.
  LedgerError StatusLocked(const std::string& pool, PoolStatus* status) {
    PoolStatus result;
    result.name = pool;
    std::int64_t poolId = 0;
    {
      Statement find = Prepare("SELECT id, kind FROM pools WHERE name = ?1");
      find.Bind(1, pool);
      const int rc = find.Step();
      if (rc == SQLITE_DONE) return {LedgerErrc::NotFound, "the ledger has no pool " + pool};
      if (rc != SQLITE_ROW) return Error(rc);
      poolId = find.Int(0);
      result.kind = KindFromName(find.Text(1));
    }
    {
      Statement parts = Prepare(
          "SELECT first, step, width, prefix, suffix, format, size FROM pool_parts "
          "WHERE pool_id = ?1 ORDER BY id");
      parts.Bind(1, poolId);
      int rc;
      while ((rc = parts.Step()) == SQLITE_ROW) {
        PoolDefinition def;
        def.name = pool;
        def.kind = result.kind;
        // strtoull reads unreadable text as 0 here, which changes only the description.
        def.first = std::strtoull(parts.Text(0).c_str(), nullptr, 10);
        def.step = static_cast<std::uint64_t>(parts.Int(1));
        def.width = static_cast<int>(parts.Int(2));
        def.prefix = parts.Text(3);
        def.suffix = parts.Text(4);
        def.format = parts.Text(5);
        def.size = static_cast<std::uint64_t>(parts.Int(6));
        result.size += def.size;
        if (!result.description.empty()) result.description += "; ";
        result.description += DescribePool(def);
      }
      if (rc != SQLITE_DONE) return Error(rc);
    }
    {
      Statement counts = Prepare(
          "SELECT state, count(*) FROM ledger_values WHERE pool_id = ?1 AND state <> 0 "
          "GROUP BY state");
      counts.Bind(1, poolId);
      int rc;
      while ((rc = counts.Step()) == SQLITE_ROW) {
        const auto n = static_cast<std::uint64_t>(counts.Int(1));
        switch (counts.Int(0)) {
          case kReserved:
            result.reserved = n;
            break;
          case kBurned:
            result.burned = n;
            break;
          case kVoid:
            result.voided = n;
            break;
          default:
            break;
        }
      }
      if (rc != SQLITE_DONE) return Error(rc);
    }
    const std::uint64_t used = result.reserved + result.burned + result.voided;
    // Clamped at 0 in case the counted rows exceed the summed size.
    result.free = result.size > used ? result.size - used : 0;
    *status = result;
    return {};
  }

  // Stamps this object's session. For a session on another host, StartSession judges staleness
  // from heartbeat_ms.
  LedgerError BeatLocked() {
    const std::int64_t nowMs = NowMs();
    Statement beat =
        Prepare("UPDATE sessions SET heartbeat_at = ?2, heartbeat_ms = ?3 WHERE id = ?1");
    beat.Bind(1, session_).Bind(2, IsoTime(nowMs)).Bind(3, nowMs);
    if (int rc = beat.Step(); rc != SQLITE_DONE) return Error(rc);
    return {};
  }

  // The claim exists, is reserved and belongs to this session.
  LedgerError OwnReservedClaim(std::int64_t claim) {
    if (session_ == 0) return NoSession();
    Statement s = Prepare("SELECT state, session_id, reason FROM claims WHERE id = ?1");
    s.Bind(1, claim);
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return {LedgerErrc::NotFound, "no claim " + std::to_string(claim)};
    if (rc != SQLITE_ROW) return Error(rc);
    if (s.Int(1) != session_) {
      return {LedgerErrc::WrongState,
              "claim " + std::to_string(claim) + " belongs to another session"};
    }
    // A released claim (state 4) falls to the default message.
    switch (s.Int(0)) {
      case kReserved:
        return {};
      case kBurned:
        return {LedgerErrc::WrongState, "claim " + std::to_string(claim) + " is already burned"};
      case kVoid:
        return {LedgerErrc::WrongState,
                "claim " + std::to_string(claim) + " was voided (" + s.Text(2) + ")"};
      default:
        return {LedgerErrc::WrongState,
                "claim " + std::to_string(claim) + "'s values went back to their pools"};
    }
  }

  // Only values still reserved turn void with the reason. The claim itself is closed as void
  // whatever state it had, so callers check its state first.
  LedgerError VoidClaimLocked(std::int64_t claim, const std::string& reason,
                              const std::string& now) {
    Statement values = Prepare(
        "UPDATE ledger_values SET state = 3, reason = ?2, voided_at = ?3 "
        "WHERE claim_id = ?1 AND state = 1");
    values.Bind(1, claim).Bind(2, reason).Bind(3, now);
    if (int rc = values.Step(); rc != SQLITE_DONE) return Error(rc);
    Statement update =
        Prepare("UPDATE claims SET state = 3, reason = ?2, closed_at = ?3 WHERE id = ?1");
    update.Bind(1, claim).Bind(2, reason).Bind(3, now);
    if (int rc = update.Step(); rc != SQLITE_DONE) return Error(rc);
    return {};
  }

  // Voids every value session still holds reserved, and ends the session.
  LedgerError VoidSessionLocked(std::int64_t session, const std::string& reason,
                                const std::string& endReason, const std::string& now,
                                std::vector<ValueRecord>* voided) {
    // Claim ids are gathered first and their statement reset. Each claim is then voided before its
    // records are read, so the records returned show the values as void.
    std::vector<std::int64_t> claims;
    {
      Statement open = Prepare("SELECT id FROM claims WHERE session_id = ?1 AND state = 1");
      open.Bind(1, session);
      int rc;
      while ((rc = open.Step()) == SQLITE_ROW) claims.push_back(open.Int(0));
      if (rc != SQLITE_DONE) return Error(rc);
    }
    for (std::int64_t claim : claims) {
      if (LedgerError e = VoidClaimLocked(claim, reason, now)) return e;
      Statement s = Prepare(std::string(kValueRecordSelect) + "WHERE v.claim_id = ?1");
      s.Bind(1, claim);
      int rc;
      while ((rc = s.Step()) == SQLITE_ROW) voided->push_back(ReadRecord(s));
      if (rc != SQLITE_DONE) return Error(rc);
    }
    // The session is ended even when it held no claim.
    Statement end = Prepare("UPDATE sessions SET ended_at = ?2, end_reason = ?3 WHERE id = ?1");
    end.Bind(1, session).Bind(2, now).Bind(3, endReason);
    if (int rc = end.Step(); rc != SQLITE_DONE) return Error(rc);
    return {};
  }

  const std::string path_;
  sqlite3* const db_;
  const int busyTimeoutMs_;
  BusyWait busyWait_;  // used by the thread that holds mutex_ (or the opener)
  bool durable_ = true;
  int synchronous_ = -1;  // the connection's PRAGMA synchronous (0, 1, 2), -1 unknown
  int schema_;
  // Serializes every use of db_ across the slot threads.
  FairMutex mutex_;
  std::mutex batchMutex_;  // guards queue_, leading_ and the items' done flags
  std::condition_variable batchDone_;
  std::vector<BatchItem*> queue_;
  // True while one thread runs batches for the others.
  bool leading_ = false;
  // Prepared statements keyed by their SQL text; they are finalized in the destructor.
  std::map<std::string, sqlite3_stmt*> statements_;
  // Row id of this object's open session, or 0 when there is none.
  std::int64_t session_ = 0;
  std::string station_;
};

}  // namespace

// Opens or creates the file and checks it before use. The header must be a ledger's or that of a
// fresh empty database, the schema must not be newer than this program's, and a file at the
// current schema must pass a quick integrity check. The ledger object is made early so its Error
// can word the failures; returning nullptr destroys it, which closes db.
std::unique_ptr<IdentityLedger> OpenSqliteLedger(const std::string& path,
                                                 const LedgerOpenOptions& options,
                                                 LedgerError* error) {
  *error = LedgerError{};
  struct stat info {};
  // Without create, a missing file is reported here with a hint, rather than by the open call.
  if (!options.create && ::stat(path.c_str(), &info) != 0) {
    *error = {LedgerErrc::Io, "no ledger at " + path + " (corvane-ledger init creates one)"};
    return nullptr;
  }
  sqlite3* db = nullptr;
  // FULLMUTEX puts the connection in serialized mode, on top of the ledger's own locking.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (options.create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    *error = {LedgerErrc::Io, "cannot open ledger " + path + " (" +
                                  (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + ")"};
    sqlite3_close(db);
    return nullptr;
  }
  // Primary result codes only, which the comparisons and Error expect.
  sqlite3_extended_result_codes(db, 0);
  auto ledger = std::make_unique<SqliteLedger>(path, db, options.busyTimeoutMs, 0);

  // Reading the header finds a file that is no database, or another program's.
  const auto pragmaInt = [&](const char* sql, std::int64_t* value) {
    sqlite3_stmt* stmt = nullptr;
    int r = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (r == SQLITE_OK) {
      r = sqlite3_step(stmt);
      if (r == SQLITE_ROW) {
        *value = sqlite3_column_int64(stmt, 0);
        r = SQLITE_OK;
      }
    }
    sqlite3_finalize(stmt);
    return r;
  };
  std::int64_t application = 0, version = 0, tables = 0;
  rc = pragmaInt("PRAGMA application_id", &application);
  if (rc == SQLITE_OK) rc = pragmaInt("PRAGMA user_version", &version);
  if (rc == SQLITE_OK) rc = pragmaInt("SELECT count(*) FROM sqlite_master", &tables);
  if (rc != SQLITE_OK) {
    *error = ledger->Error(rc);
    return nullptr;
  }
  // The file is accepted when it carries the ledger's application id, or when it has id 0 and no
  // tables yet, as a newly created file does. Anything else is another program's database.
  if (application != kSqliteLedgerApplicationId && (application != 0 || tables != 0)) {
    *error = {LedgerErrc::Damaged, path + " is not a ledger file (another program's database)"};
    return nullptr;
  }
  if (version > kSqliteLedgerSchema) {
    *error = {LedgerErrc::NewerSchema, "ledger " + path + " was made by a newer program (schema " +
                                           std::to_string(version) + ")"};
    return nullptr;
  }
  ledger->SetDurable(options.durable);
  // Sets durability for the connection and turns foreign keys on so that REFERENCES are enforced.
  // Both are per-connection settings that SQLite does not keep in the file.
  for (const char* pragma : {options.durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF",
                             "PRAGMA foreign_keys=ON"}) {
    if ((rc = sqlite3_exec(db, pragma, nullptr, nullptr, nullptr)) != SQLITE_OK) {
      *error = ledger->Error(rc);
      return nullptr;
    }
  }
  // Only a file already at the current schema is checked and switched to WAL here. A file at
  // version 0 waits for Init, which sets WAL itself.
  if (version == kSqliteLedgerSchema) {
    // A damaged page anywhere in the file shows before a burn starts, not in the middle of one.
    sqlite3_stmt* stmt = nullptr;
    // quick_check(1) reports at most one problem; its single row reads "ok" on a sound file.
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    std::string verdict;
    if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      verdict = text ? reinterpret_cast<const char*>(text) : "";
      rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) {
      *error = ledger->Error(rc);
      return nullptr;
    }
    if (verdict != "ok") {
      *error = {LedgerErrc::Damaged, "ledger " + path + " is damaged (" + verdict +
                                         "); keep it for inspection and restore a copy"};
      return nullptr;
    }
    if ((rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) !=
        SQLITE_OK) {
      *error = ledger->Error(rc);
      return nullptr;
    }
  }
  // Any version up to the current one is kept as found; NeedSchema refuses pool, session and value
  // calls until it matches.
  ledger->SetSchema(static_cast<int>(version));
  return ledger;
}

}  // namespace Corvane
