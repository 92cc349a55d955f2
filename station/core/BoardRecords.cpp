/*
 * Turns the controller's port events into one JSON record per board and hands each record to the
 * writer as soon as it is built. In a batch, PortFinished, PortStopped, PortOpenFailed and
 * RecordUnfinished each build a result through Base and FromOutcome and pass it to Add, which
 * numbers it per COM, writes it and keeps it as the port's last result. In the continuous mode,
 * PortFinished becomes RecordBurnEnded: it writes the board's record with only its burn time and
 * notes the board in m_awaitingRemoval. The later BoardRecorded for that COM then only adds a
 * separate "board-removed" record, while a BoardRecorded with nothing pending records the whole
 * board with its cycle times. Every map and the run's source sit under m_lock, which is released
 * before writing and before calling the front end's lookup. The free functions make record ids and
 * timestamps and count the board records of a results file.
 */
#include "core/BoardRecords.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "corvane_version.h"
#include "zemora/code_page.h"

namespace Corvane {

namespace {

std::string Utf8(const std::wstring& text) { return Zemora::Unicode_to_UTF8(text); }

// The kernel's device behind a catalogue's name (a by-path link, a COM alias): "" when it is gone.
std::string KernelDevice(const std::string& device) {
  if (device.empty()) return std::string();
  std::error_code error;
  // The error_code overload does not throw: a device that no longer exists, or a broken link,
  // gives "" instead of a path.
  const std::filesystem::path real = std::filesystem::canonical(device, error);
  return error ? std::string() : real.string();
}

}  // namespace

std::string NewRecordId() {
  // One generator per thread, seeded from the system: ids of two stations never follow each other.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  // Two 64-bit draws give the 128 bits; the masks then overwrite the version and variant bits.
  uint64_t high = generator();
  uint64_t low = generator();
  // Bits 12 to 15 of high are the top nibble of the third group (high & 0xFFFF), so that group
  // always starts with "4".
  high = (high & ~0xF000ULL) | 0x4000ULL;                  // version 4
  // The top two bits of low become 10, so the fourth group (low >> 48) starts with 8, 9, a or b.
  low = (low & ~(3ULL << 62)) | (2ULL << 62);              // RFC 4122 variant
  // 36 characters of UUID text plus the terminator fit in 40.
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(high >> 32),
                static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                static_cast<unsigned long long>(high & 0xFFFF),
                static_cast<unsigned long long>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

RecordTimes RecordTimesOf(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  // The millisecond part of the second: 1234567 ms since the epoch gives 567, shared by both
  // texts.
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
      1000);
  std::tm utc{};
  // The reentrant POSIX forms fill the caller's own tm, so slot threads calling at once do not
  // share a static buffer.
  gmtime_r(&seconds, &utc);
  std::tm local{};
  localtime_r(&seconds, &local);
  RecordTimes times;
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  times.utc = text;
  // tm_gmtoff is in seconds east of UTC: -16200 s gives -270 minutes, printed as "-04:30" (270 /
  // 60 = 4, 270 % 60 = 30).
  const long offset = local.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, millis, offset < 0 ? '-' : '+', absOffset / 60,
                absOffset % 60);
  times.local = text;
  return times;
}

void RecordCounts::Add(const JsonRecord& record, const std::string& station) {
  // A record that carries "kind", such as "board-removed", is not a board's burn and never counts.
  if (!record.is_object() || record.contains("kind")) return;
  if (!station.empty()) {
    const auto it = record.find("station");
    if (it == record.end() || !it->is_string() || it->get<std::string>() != station) return;
  }
  const auto result = record.find("result");
  if (result == record.end() || !result->is_string()) return;
  const std::string& text = result->get_ref<const std::string&>();
  // "stopped", "not-burned" and any other result fall through uncounted.
  if (text == "ok") ++burned;
  if (text == "failed") ++failed;
}

double RecordCounts::Yield() const {
  const int boards = burned + failed;
  // With 9 burned and 1 failed the yield is 0.9; -1 marks "no board yet", since 0 would read as
  // every board failing.
  return boards == 0 ? -1.0 : static_cast<double>(burned) / boards;
}

RecordCounts CountRecordFile(const std::string& path, const std::string& station) {
  RecordCounts counts;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // Parsed with exceptions off, so a line that is not JSON comes back discarded and is skipped;
    // a file that cannot be opened ends the loop at once, giving zero counts.
    const JsonRecord record = JsonRecord::parse(line, nullptr, false);
    if (!record.is_discarded()) counts.Add(record, station);
  }
  return counts;
}

JsonRecord TextOrNull(const std::string& text) {
  return text.empty() ? JsonRecord(nullptr) : JsonRecord(text);
}

JsonRecord ResultToJson(const BoardResult& r) {
  JsonRecord items = JsonRecord::array();
  for (const BoardResultItem& item : r.items) {
    // "skipped" appears only on skipped items, so an item that was sent carries just key, file and
    // size.
    items.push_back({{"key", item.key}, {"file", item.file}, {"size", item.size}});
    if (item.skipped) items.back()["skipped"] = true;
  }
  JsonRecord attempts = JsonRecord::array();
  for (const AttemptRecord& attempt : r.attempts) {
    attempts.push_back({{"attempt", attempt.attempt},
                        {"class", TextOrNull(attempt.failureClass)},
                        {"text", TextOrNull(attempt.failure)}});
  }
  JsonRecord json;
  json["id"] = r.id;
  json["time"] = r.time;
  json["local_time"] = r.localTime;
  json["program"] = r.program;
  json["version"] = r.version;
  json["station"] = r.station;
  json["com"] = r.com;
  json["device"] = r.device;
  json["tty"] = TextOrNull(r.tty);
  json["slot"] = r.slot;
  json["board"] = r.board;
  json["package"] = TextOrNull(r.package);
  json["package_md5"] = TextOrNull(r.packageMd5);
  json["package_key_id"] = TextOrNull(r.packageKeyId);
  json["settings_digest"] = TextOrNull(r.settingsDigest);
  json["factory"] = r.factory;
  // Identity and label are left out when empty, not written as null.
  if (!r.identity.empty()) json["identity"] = r.identity;
  if (!r.label.empty()) json["label"] = r.label;
  json["items"] = std::move(items);
  json["bytes"] = r.bytes;
  json["payload_bytes"] = r.payloadBytes;
  // Rounds to three decimals: 1.23456 s becomes round(1234.56) / 1000 = 1.235.
  json["duration_s"] = std::round(r.durationSeconds * 1000) / 1000;  // milliseconds are enough
  json["retries"] = {{"start_requests", r.handshakeRetries}, {"naks", r.naks}};
  json["attempt"] = r.attempt;
  json["attempts"] = std::move(attempts);
  json["result"] = r.result;
  json["failure"] = TextOrNull(r.failure);
  json["failure_class"] = TextOrNull(r.failureClass);
  // Only continuous-mode records carry these fields; wait_ms and removal_ms are null in the record
  // written when the burn ends.
  if (r.cycle) {
    const auto orNull = [](const std::optional<long long>& ms) {
      return ms ? JsonRecord(*ms) : JsonRecord(nullptr);
    };
    json["wait_ms"] = orNull(r.cycle->waitMs);
    json["burn_ms"] = r.cycle->burnMs;
    json["removal_ms"] = orNull(r.cycle->removalMs);
    json["removed"] = r.cycle->removed;
  }
  return json;
}

BoardRecords::BoardRecords(RecordWriter* writer) : m_writer(writer) {}

// Clears the previous run's results, tallies and counters, but keeps the device map and the
// failure-text lookup.
void BoardRecords::BeginRun(RecordSource source, bool continuous) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_source = std::move(source);
  m_continuous = continuous;
  m_results.clear();
  m_tallies.clear();
  m_awaitingRemoval.clear();
  m_batchBoards.clear();
}

void BoardRecords::SetDevices(std::map<int, std::string> devices) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_devices = std::move(devices);
}

std::string BoardRecords::Device(int com) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_devices.find(com);
  return it == m_devices.end() ? std::string() : it->second;
}

void BoardRecords::SetFailureText(std::function<std::wstring(const PortOutcome&)> lookup) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_failureText = std::move(lookup);
}

void BoardRecords::PortFinished(const PortOutcome& outcome) {
  // Only the flag is read under the lock: RecordBurnEnded and Add take m_lock themselves, and
  // std::mutex is not recursive.
  bool continuous = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    continuous = m_continuous;
  }
  if (continuous) {
    RecordBurnEnded(outcome);
    return;
  }
  Add(FromOutcome(outcome, false));
}

void BoardRecords::PortStopped(const PortOutcome& outcome) {
  {
    // The continuous mode records a stopped board when the mode tells it ended.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_continuous) return;
  }
  Add(FromOutcome(outcome, true));
}

BoardResult BoardRecords::FromOutcome(const PortOutcome& outcome, bool stopped) const {
  BoardResult result = Base(outcome.comNumber);
  result.slot = outcome.slot;
  for (const auto& item : outcome.items) {
    result.items.push_back(BoardResultItem{Utf8(item.key), item.path, item.size, item.skipped});
  }
  result.bytes = outcome.bytesWritten;
  result.payloadBytes = outcome.payloadBytes;
  result.durationSeconds = std::chrono::duration<double>(outcome.finished - outcome.opened).count();
  result.handshakeRetries = outcome.handshakeRetries;
  result.naks = outcome.naksSeen;
  result.identity = outcome.identity;
  result.label = outcome.label;
  // An attempt number below 1 is recorded as 1.
  result.attempt = outcome.attempt < 1 ? 1 : outcome.attempt;
  // Earlier failures are numbered 1, 2, ... in order; a third attempt that also fails then appends
  // itself as attempt 3.
  int number = 1;
  for (const AttemptFailure& earlier : outcome.earlierAttempts) {
    result.attempts.push_back(
        AttemptRecord{number++, FailureClassName(earlier.failure), Utf8(earlier.text)});
  }
  // Stopped takes precedence over success.
  result.result = stopped ? "stopped" : outcome.success ? "ok" : "failed";
  // Only a failed, unstopped end gets a class, a text and its own entry in attempts; ok and
  // stopped leave both "" (null in the JSON).
  if (!outcome.success && !stopped) {
    result.failureClass = FailureClassName(outcome.failure);
    result.failure = FailureText(outcome);
    result.attempts.push_back(AttemptRecord{result.attempt, result.failureClass, result.failure});
  }
  return result;
}

void BoardRecords::RecordBurnEnded(const PortOutcome& outcome) {
  BoardResult result = FromOutcome(outcome, false);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The board number is the port's tally plus one at this moment; Count below raises the tally,
    // so the next board gets the next number.
    result.board = m_tallies[result.com].boards + 1;
    // Marks this COM's board as already written, so the coming BoardRecorded only adds its
    // removal.
    m_awaitingRemoval[result.com] = result.board;
  }
  result.cycle = BoardResult::Cycle{};
  // Truncated toward zero: 1.2345 s gives 1234 ms.
  result.cycle->burnMs = static_cast<long long>(result.durationSeconds * 1000);
  Count(result);
  Add(std::move(result));
}

void BoardRecords::BoardRecorded(const BoardRecord& record) {
  const int com = record.outcome.comNumber;
  bool recorded = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // erase returns 1 only when a burn-end record for this COM is pending, and it clears that
    // entry; a stopped board never takes this path.
    recorded = !record.stopped && m_awaitingRemoval.erase(com) != 0;
  }
  if (recorded) {
    // The board's record is written; its removal (when it left) is a record of its own, which
    // the report does not count as a board.
    if (!record.removed) return;
    const RecordTimes times = RecordTimesOf(std::chrono::system_clock::now());
    JsonRecord removal;
    removal["id"] = NewRecordId();
    removal["time"] = times.utc;
    removal["local_time"] = times.local;
    // The "kind" keeps this record out of RecordCounts.
    removal["kind"] = "board-removed";
    {
      std::lock_guard<std::mutex> lock(m_lock);
      removal["program"] = m_source.program;
      removal["station"] = m_source.station;
    }
    removal["com"] = com;
    removal["slot"] = record.outcome.slot;
    removal["board"] = record.boardNumber;
    removal["wait_ms"] = record.waitedForBoard.count();
    removal["burn_ms"] = record.burning.count();
    removal["removal_ms"] = record.waitedForRemoval.count();
    Write(removal);
    return;
  }
  // No burn-end record is pending (or the board was stopped): the whole board is recorded here,
  // all its times known.
  BoardResult result = FromOutcome(record.outcome, record.stopped);
  // From the board's answer to the end of its burn: the port stays open between boards.
  result.durationSeconds = std::chrono::duration<double>(record.burning).count();
  result.board = record.boardNumber;
  result.cycle = BoardResult::Cycle{record.waitedForBoard.count(), record.burning.count(),
                                    record.waitedForRemoval.count(), record.removed};
  Count(result);
  Add(std::move(result));
}

void BoardRecords::Count(const BoardResult& result) {
  std::lock_guard<std::mutex> lock(m_lock);
  // operator[] creates the tally on a port's first board; failed boards are not counted directly
  // but follow from Failed().
  BoardTally& tally = m_tallies[result.com];
  tally.device = result.device;
  ++tally.boards;
  if (result.result == "ok") ++tally.ok;
  if (result.result == "stopped") ++tally.stopped;
}

void BoardRecords::Write(const JsonRecord& record) {
  // With no writer nothing is written, yet Add still keeps the result for Results().
  if (m_writer != nullptr) m_writer->Append(record);
}

std::map<int, BoardTally> BoardRecords::Tallies() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_tallies;
}

void BoardRecords::RecordUnfinished(int com, const std::string& what, const std::wstring& text,
                                    const std::string& failureClass) {
  BoardResult result = Base(com);
  result.result = what;
  result.failure = Utf8(text);
  result.failureClass = failureClass;
  // Only a "failed" port gets an attempt entry; "not-burned" has none.
  if (what == "failed") result.attempts.push_back(AttemptRecord{1, failureClass, result.failure});
  Add(std::move(result));
}

void BoardRecords::PortOpenFailed(int com, const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_continuous) return;
  }
  RecordUnfinished(com, "failed", text, "port");
}

bool BoardRecords::Has(int com) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_results.count(com) != 0;
}

std::map<int, BoardResult> BoardRecords::Results() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_results;
}

bool BoardRecords::WriteFailed() const { return m_writer != nullptr && m_writer->WriteFailed(); }

BoardResult BoardRecords::Base(int com) const {
  const RecordTimes times = RecordTimesOf(std::chrono::system_clock::now());
  BoardResult result;
  result.id = NewRecordId();
  result.time = times.utc;
  result.localTime = times.local;
  result.version = CORVANE_VERSION;
  result.com = com;
  // Device takes m_lock itself, so it must run before the lock below is taken.
  result.device = Device(com);
  // Resolved now, so the record shows the kernel device at the time of writing; "" when it is
  // gone.
  result.tty = KernelDevice(result.device);
  std::lock_guard<std::mutex> lock(m_lock);
  result.program = m_source.program;
  result.station = m_source.station;
  result.package = m_source.package;
  result.packageMd5 = m_source.packageMd5;
  result.packageKeyId = m_source.packageKeyId;
  result.settingsDigest = m_source.settingsDigest;
  result.factory = m_source.factory;
  return result;
}

// What the operator was told about the port: the station's text, else what the front end showed
// about it, else the failure's class.
std::string BoardRecords::FailureText(const PortOutcome& outcome) const {
  if (!outcome.failureText.empty()) return Utf8(outcome.failureText);
  std::function<std::wstring(const PortOutcome&)> lookup;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The lookup is copied and then called with the lock released, so the front end's code never
    // runs while m_lock is held.
    lookup = m_failureText;
  }
  if (lookup) {
    const std::wstring text = lookup(outcome);
    if (!text.empty()) return Utf8(text);
  }
  return FailureClassName(outcome.failure);
}

void BoardRecords::Add(BoardResult result) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Batch results are numbered per COM: a port's first result is board 1, a second one board 2;
    // continuous results keep the number already given to them.
    if (!result.cycle) result.board = ++m_batchBoards[result.com];
  }
  // Written outside the lock so that a slow write does not hold up other slots; the result is then
  // stored as the port's latest, replacing any earlier one.
  Write(ResultToJson(result));
  std::lock_guard<std::mutex> lock(m_lock);
  m_results[result.com] = std::move(result);
}

}  // namespace Corvane
