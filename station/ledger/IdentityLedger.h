#pragma once
// The identity ledger: pools of serial numbers and addresses, and every value handed out to a
// board. A value is free, reserved (for one board in its burn: station, session, socket, time),
// burned (with the board's record and result) or void (with a reason). The policy for a line that
// must never ship two boards with one address:
//   - a value is handed out once; reserving is one transaction across every pool of a board;
//   - a value that may have reached a board's flash is voided, never handed out again;
//   - only a value provably never sent goes back to its pool (Release);
//   - at start-up a station voids what its dead sessions left reserved, and reports it.
//
// IdentityLedger is the store interface; SQLite (a file in the station folder) is one
// implementation, PostgreSQL (a line of stations) another. Every method is safe to call from
// several threads at once (the twelve slots of a station share one ledger object) and several
// processes may share one store. Nothing throws: each call returns a LedgerError, empty on success.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Corvane {

enum class LedgerErrc {
  None,
  Invalid,         // bad input: a malformed value, range, format or pool name
  NotFound,        // no such pool, value or claim
  Exists,          // pool name taken, or a value another pool already holds
  PoolDry,         // a pool has no value left: nothing was reserved
  WrongState,      // the value or claim is not in a state that allows the change
  DuplicateLabel,  // the board's label is already on a burned board
  NotInitialised,  // the store has no ledger schema (corvane-ledger init makes one)
  NewerSchema,     // the store was made by a newer program
  Damaged,         // the file is not a ledger database or is corrupt
  Locked,          // another process holds the store longer than the busy limit
  Io,              // cannot open, create or write the store
  Unsupported,     // a store this build cannot open (e.g. a database URL without its driver)
};

struct LedgerError {
  LedgerErrc code = LedgerErrc::None;
  std::string message;  // for people; names the file or pool and what to do
  bool ok() const { return code == LedgerErrc::None; }
  explicit operator bool() const { return !ok(); }  // true when there is an error
};

enum class ValueState { Free, Reserved, Burned, Void };
// "free", "reserved", "burned", "void" (stored and shown this way).
const char* ValueStateName(ValueState state);

enum class PoolKind {
  Range,    // FIRST..LAST stepping by STEP, hexadecimal of FIRST's width ("0A1B2C000000")
  List,     // values imported from a CSV file, handed out in file order
  Counter,  // a format with "{seq}" or "{seq:0N}", counting up from START ("CV2612{seq:06}")
};
const char* PoolKindName(PoolKind kind);

// Pools whose values go into six bytes of flash (Wi-Fi MAC, Bluetooth address): their values must
// be twelve hexadecimal digits.
inline constexpr const char* kWifiMacPool = "wifimac";
inline constexpr const char* kBluetoothPool = "btsn";
bool IsAddressPool(const std::string& pool);

struct PoolSpec {
  std::string name;  // letters, digits, '_', '-'; case-sensitive
  PoolKind kind = PoolKind::Range;
  // Range: hexadecimal digits (':' and '-' between them are dropped); LAST inclusive.
  std::string first;
  std::string last;
  std::uint64_t step = 1;
  // List: the values in order (see ReadPoolListCsv).
  std::vector<std::string> values;
  // Counter: the format and the first number. The counter ends at the largest number that fits
  // the width of "{seq:0N}" (labels keep their length), or at `end` when not zero and smaller.
  std::string format;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct PoolStatus {
  std::string name;
  PoolKind kind = PoolKind::Range;
  std::string description;  // "0A1B2C000000-0A1B2C00FFFF step 1", "CV2612{seq:06} from 1", ...
  std::uint64_t size = 0;   // every value the pool can ever hand out
  std::uint64_t free = 0;   // still to hand out (never handed out, or released): boards left
  std::uint64_t reserved = 0;
  std::uint64_t burned = 0;
  std::uint64_t voided = 0;
};

// One board's claim on the ledger: the values reserved for it, one per pool asked for.
struct ReservedValue {
  std::string pool;
  std::string value;
};
struct Claim {
  std::int64_t id = 0;  // the claim's number in the store
  std::vector<ReservedValue> values;
  // The value of a pool, "" when the claim has none.
  std::string ValueOf(const std::string& pool) const;
};

// Who asks for a board's values. The station and session come from the ledger's session.
struct ClaimRequest {
  int socket = 0;       // the station's socket (slot) number, 1-based; 0 for a single programmer
  std::string package;  // the package or image burned
  std::string label;    // the board's scanned label, "" when none
};

// What became of a burned board.
struct BurnOutcome {
  std::string recordId;  // the board's results record (e.g. its "time"/"board" key)
  std::string result;    // "ok", or the failure text when values are burned on a failed board
};

// Everything the ledger knows of one value (find, export).
struct ValueRecord {
  std::string pool;
  std::string value;
  ValueState state = ValueState::Free;
  std::int64_t claim = 0;  // 0 when never reserved
  std::string station;
  std::int64_t session = 0;
  int socket = 0;
  std::string package;
  std::string label;
  std::string reservedAt;  // UTC, ISO 8601 with milliseconds ("2026-12-14T22:50:59.123Z")
  std::string recordId;
  std::string result;
  std::string burnedAt;
  std::string reason;  // why void
  std::string voidedAt;
};

// A session is one run of one station program on the ledger. Its row carries the station id, the
// host, the process id and a heartbeat. A station that starts a session voids what its own earlier
// sessions left reserved when those are dead: on this host, their process is gone (or the pid now
// belongs to another process); on another host, their heartbeat is older than staleAfterMs.
// Sessions of other station ids are never touched, so two live stations share one store safely.
struct SessionOptions {
  std::string station;  // the station id (STATIONID, else the host name)
  std::string host;     // "" for this machine's host name
  std::int64_t staleAfterMs = 10 * 60 * 1000;
};
struct SessionStart {
  std::int64_t session = 0;
  std::vector<ValueRecord> voided;  // leftovers of dead sessions, now void (to report)
};

class IdentityLedger {
 public:
  virtual ~IdentityLedger() = default;

  // Where the store is, for messages ("/station/ledger.sqlite", "postgresql://host/db").
  virtual std::string Location() const = 0;

  // Creates the schema, or brings an older one up to this program's version. A store made by a
  // newer program is refused (NewerSchema). Safe to call on an initialised store.
  virtual LedgerError Init() = 0;
  // The schema version of the store (0 when not initialised).
  virtual LedgerError SchemaVersion(int* version) = 0;

  // Pools. Adding to an existing pool of the same kind extends it (another range, more of the
  // list, another counter); a value that any pool can already hand out is refused (Exists).
  virtual LedgerError AddPool(const PoolSpec& newPool) = 0;
  virtual LedgerError ListPools(std::vector<PoolStatus>* pools) = 0;  // status of every pool
  virtual LedgerError PoolStatusOf(const std::string& pool, PoolStatus* status) = 0;

  // Sessions. Start one before reserving; End it on a clean exit (what it still holds reserved
  // is voided: the program cannot tell whether it was sent). Heartbeat keeps it alive for other
  // hosts; reserving and marking also beat it.
  virtual LedgerError StartSession(const SessionOptions& options, SessionStart* started) = 0;
  virtual LedgerError Heartbeat() = 0;
  virtual LedgerError EndSession() = 0;

  // Reserves one value of each named pool for one board, in one transaction: all or none. A dry
  // pool gives PoolDry and reserves nothing; a label already on a burned board gives
  // DuplicateLabel. Never hands out a value twice, across threads, processes and restarts.
  virtual LedgerError Reserve(const std::vector<std::string>& pools, const ClaimRequest& request,
                              Claim* claim) = 0;
  // The board is burned with the claim's values: they stay with it for good.
  virtual LedgerError MarkBurned(std::int64_t claim, const BurnOutcome& outcome) = 0;
  // The values were provably never sent to the board: back to their pools, to be handed out again.
  virtual LedgerError Release(std::int64_t claim) = 0;
  // The values may have reached the board's flash but the board did not pass: never again.
  virtual LedgerError VoidClaim(std::int64_t claim, const std::string& reason) = 0;

  // One value by hand (corvane-ledger void): a free or reserved value becomes void. A burned value
  // is refused (WrongState): it is on a board.
  virtual LedgerError VoidValue(const std::string& value, const std::string& reason,
                                ValueRecord* voided) = 0;

  // Every record whose value, label or record id equals text ("0a:1b:2c:00:00:01" finds
  // 0A1B2C000001). A value exists once in the whole ledger, whatever its pool. A free value of a
  // range or counter that was never handed out is reported with state Free and no claim. Nothing
  // found: NotFound.
  virtual LedgerError Find(const std::string& text, std::vector<ValueRecord>* found) = 0;
  // Every value handed out or listed, pool by pool in pool order (export).
  virtual LedgerError ForEachValue(const std::function<void(const ValueRecord&)>& visit) = 0;
};

struct LedgerOpenOptions {
  bool create = false;       // create a missing file (init); otherwise a missing store is Io
  int busyTimeoutMs = 5000;  // how long to wait for another writer before Locked
  // Every change on the disk before its call returns, so that a power cut never hands out a
  // value twice. Off only for throwaway stores (benchmarks filling a ledger).
  bool durable = true;
};

// Opens the store at location: a file path (SQLite) or a "postgresql://" / "postgres://" URL.
// Damaged, locked, missing or unsupported stores give a null pointer and a clear *error.
std::unique_ptr<IdentityLedger> OpenIdentityLedger(const std::string& location,
                                                   const LedgerOpenOptions& options,
                                                   LedgerError* error);

// The default ledger file name in the station folder, and the setting that names another.
inline constexpr const char* kLedgerFileName = "ledger.sqlite";
inline constexpr const wchar_t* kLedgerKey = L"LEDGER";  // in [STATION] of tarvikdebug.ini

// Normalises a value for pool: address pools take "0a:1b:2c:00:00:01" or "0A1B2C000001" and give
// "0A1B2C000001"; false (with *why) when it is not twelve hexadecimal digits. Other pools keep
// the value as it is, without blanks around it; an empty value is refused.
bool NormaliseValue(const std::string& pool, const std::string& value, std::string* normal,
                    std::string* why);

// CSV for pool lists: one value per line in the first column; a first line whose first cell is
// "value" (any case) is a header; blank lines and lines starting with '#' are skipped; fields may
// be quoted. False with *why (file and line) on an unreadable file or a bad line.
bool ReadPoolListCsv(const std::string& path, std::vector<std::string>* values, std::string* why);

// Writes every value of the ledger as CSV with a header line (pool,value,state,claim,station,
// session,socket,package,label,reserved_at,record,result,burned_at,reason,voided_at).
LedgerError ExportLedgerCsv(IdentityLedger& ledger, const std::string& path);

}  // namespace Corvane
