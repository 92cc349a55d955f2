/*
 * Hands each board identity values claimed from a ledger and settles each claim when the board
 * ends. Open starts a ledger session and reports the claims that start voided. BeginRun checks the
 * run's identity item and pools. Reserve takes a scanned label, claims values from the layout's
 * pools, patches them into a copy of the item's bytes and keeps the claim per slot, and End
 * settles that claim as burned, void or released according to how the board ended. Settlements
 * refused with I/O or lock errors wait in a list and are retried after the next successful reserve
 * or settle, and in the destructor.
 */
#include "identity/LedgerIdentitySource.h"

#include <glog/logging.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "package/AuditLog.h"
#include "zemora/code_page.h"

namespace Corvane {

namespace {

std::wstring Wide(const std::string& utf8) { return Zemora::UTF8_to_Unicode(utf8); }

// Returns the last component after either kind of slash, and a path with none whole: "img/a.bin"
// gives "a.bin".
std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One line for a row: the database client's messages run over several indented lines.
std::string OneLine(const std::string& text) {
  // Each run of blanks becomes one space, leading blanks are dropped and a trailing space is
  // trimmed: "x\n    y \n" gives "x y".
  std::string line;
  for (const char c : text) {
    const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (!blank) {
      line += c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

Zemora::Message Refused(Zemora::MessageId id, std::vector<std::wstring> args = {}) {
  return Zemora::MakeMessage(id, std::move(args));
}

// The row message of a claim the ledger refused; the ledger's own words are its argument.
Zemora::Message Refusal(const LedgerError& error) {
  // A dry pool passes the ledger's text as given, a duplicate label takes no argument, and every
  // other error is flattened to one line.
  switch (error.code) {
    case LedgerErrc::PoolDry:
      return Refused(Zemora::MessageId::IdentityPoolDry, {Wide(error.message)});
    case LedgerErrc::DuplicateLabel:
      return Refused(Zemora::MessageId::IdentityDuplicateLabel);
    default:
      return Refused(Zemora::MessageId::IdentityLedgerFailed, {Wide(OneLine(error.message))});
  }
}

}  // namespace

std::unique_ptr<LedgerIdentitySource> LedgerIdentitySource::Open(
    const std::string& location, IdentityLayout layout, const std::string& station,
    std::wstring* error, std::vector<ValueRecord>* voided) {
  LedgerError failure;
  std::unique_ptr<IdentityLedger> ledger = OpenIdentityLedger(location, LedgerOpenOptions{}, &failure);
  if (!ledger) {
    *error = Wide(failure.message);
    return nullptr;
  }
  SessionOptions options;
  options.station = station;
  SessionStart started;
  if (LedgerError e = ledger->StartSession(options, &started)) {
    *error = Wide(e.message);
    return nullptr;
  }
  // Claims voided by the session start are logged here and handed to the caller only when it asks
  // through voided.
  for (const ValueRecord& record : started.voided) {
    LOG(WARNING) << "in function[" << "LedgerIdentitySource::Open" << "], " << record.pool << " "
                 << record.value << " was left reserved by a station run that ended without "
                 << "settling it (socket " << record.socket << "): now void";
  }
  if (voided != nullptr) *voided = std::move(started.voided);
  return std::unique_ptr<LedgerIdentitySource>(
      new LedgerIdentitySource(std::move(ledger), std::move(layout)));
}

LedgerIdentitySource::LedgerIdentitySource(std::unique_ptr<IdentityLedger> ledger,
                                           IdentityLayout layout)
    : m_ledger(std::move(ledger)), m_layout(std::move(layout)) {}

LedgerIdentitySource::~LedgerIdentitySource() {
  // Boards that ended while the database was away are settled first: ending the session would
  // void their claims, burned boards included.
  SettleWaiting();
  // A failure to end the session is logged and not raised.
  if (LedgerError e = m_ledger->EndSession()) {
    LOG(ERROR) << "in function[" << "LedgerIdentitySource::~LedgerIdentitySource" << "], "
               << e.message;
  }
}

void LedgerIdentitySource::SetPackage(std::string package) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_package = std::move(package);
}

void LedgerIdentitySource::RequireLabels(bool on) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_requireLabels = on;
}

Zemora::Message LedgerIdentitySource::BindLabel(const std::string& scanned, int comNumber) {
  // Blanks around the scan are trimmed, and a scan of blanks only is refused as no label: "
  // AB12\r\n" binds "AB12" (from 1, length 4-1+1).
  const auto first = scanned.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return Refused(Zemora::MessageId::IdentityNoLabel);
  const std::string label = scanned.substr(first, scanned.find_last_not_of(" \t\r\n") - first + 1);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A label already waiting, in the shared queue or on any socket, is refused as a duplicate
    // before the ledger is asked.
    const bool waiting =
        std::find(m_nextLabels.begin(), m_nextLabels.end(), label) != m_nextLabels.end() ||
        std::any_of(m_socketLabels.begin(), m_socketLabels.end(),
                    [&](const auto& bound) { return bound.second == label; });
    if (waiting) return Refused(Zemora::MessageId::IdentityDuplicateLabel);
  }
  // A label already on a board burned ok is refused now; the ledger checks again as the board
  // starts (another station may burn it meanwhile).
  std::vector<ValueRecord> found;
  const LedgerError error = m_ledger->Find(label, &found);
  // NotFound is no error here: an unknown label is free to bind.
  if (error && error.code != LedgerErrc::NotFound) {
    return Refused(Zemora::MessageId::IdentityLedgerFailed, {Wide(OneLine(error.message))});
  }
  for (const ValueRecord& record : found) {
    // Only a record of this exact label that burned with result "ok" blocks it, so the label of a
    // failed or voided board may be scanned again.
    if (record.label == label && record.state == ValueState::Burned && record.result == "ok") {
      return Refused(Zemora::MessageId::IdentityDuplicateLabel);
    }
  }
  std::lock_guard<std::mutex> lock(m_lock);
  // A positive COM number binds the label to that socket's next board; zero or less queues it for
  // whichever board starts next.
  if (comNumber > 0) {
    m_socketLabels[comNumber] = label;
  } else {
    m_nextLabels.push_back(label);
  }
  return {};
}

size_t LedgerIdentitySource::PendingLabels() const {
  std::lock_guard<std::mutex> lock(m_lock);
  // Counts both the shared queue and the per-socket labels.
  return m_nextLabels.size() + m_socketLabels.size();
}

// Caller holds m_lock. A label bound to this socket comes before the shared queue, which is taken
// first in, first out; the result is empty when neither has one.
std::string LedgerIdentitySource::TakeLabelLocked(int comNumber) {
  if (auto bound = m_socketLabels.find(comNumber); bound != m_socketLabels.end()) {
    std::string label = bound->second;
    m_socketLabels.erase(bound);
    return label;
  }
  if (m_nextLabels.empty()) return std::string();
  std::string label = m_nextLabels.front();
  m_nextLabels.pop_front();
  return label;
}

std::wstring LedgerIdentitySource::BeginRun(const RunSnapshot& run) {
  const std::wstring prefix = L"tarvikdebug.ini [IDENTITY] ITEM=" + Wide(m_layout.item) + L": ";
  int position = -1;
  // The item is matched by file name alone; with several matches the last one counts, and a run
  // with no item list matches none.
  for (size_t i = 0; run.items && i < run.items->size(); ++i) {
    if (FileName((*run.items)[i].path) == m_layout.item) position = static_cast<int>(i);
  }
  if (position < 0) return prefix + L"the items of this burn have no such item";
  const auto index = static_cast<size_t>(position);
  // The item's bytes must exist at the same index as its path.
  if (!run.itemBytes || index >= run.itemBytes->size() || !(*run.itemBytes)[index]) {
    return prefix + L"the item's file cannot be read";
  }
  // The text from CheckIdentityFits is returned as it is, without the prefix.
  if (std::wstring problem = CheckIdentityFits(m_layout, (*run.itemBytes)[index]->size());
      !problem.empty()) {
    return problem;
  }
  // Each pool the layout names must answer a status query; only the success of the query matters
  // here.
  for (const std::string& pool : m_layout.Pools()) {
    PoolStatus status;
    if (LedgerError e = m_ledger->PoolStatusOf(pool, &status)) {
      return L"tarvikdebug.ini [IDENTITY] " + Wide(pool) + L": " + Wide(e.message);
    }
  }
  // The run's item is stored only after every check passed, so a failed BeginRun leaves the
  // previous run's item in place.
  std::lock_guard<std::mutex> lock(m_lock);
  m_itemBytes = run.itemBytes;
  m_identityItem = position;
  return std::wstring();
}

IdentityGrant LedgerIdentitySource::Reserve(int slot, int comNumber) {
  IdentityGrant grant;
  ClaimRequest request;
  // Sockets count from one: slot 0 is socket 1.
  request.socket = slot + 1;
  std::shared_ptr<const std::vector<TarvikXmoderm::SharedFile>> itemBytes;
  int position = -1;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    request.package = m_package;
    // The label leaves its queue here, before the ledger is asked, and any refusal below leaves it
    // taken.
    request.label = TakeLabelLocked(comNumber);
    itemBytes = m_itemBytes;
    position = m_identityItem;
    // With labels required, a board with no bound or queued label is refused and claims nothing.
    if (request.label.empty() && m_requireLabels) {
      grant.refusal = Refused(Zemora::MessageId::IdentityNoLabel);
      return grant;
    }
  }
  // Without a successful BeginRun there is no item to patch.
  if (!itemBytes || position < 0) {
    grant.refusal = Refused(Zemora::MessageId::IdentityLedgerFailed, {L"no run"});
    return grant;
  }
  Claim claim;
  if (LedgerError e = m_ledger->Reserve(m_layout.Pools(), request, &claim)) {
    LOG(ERROR) << "in function[" << "LedgerIdentitySource::Reserve" << "], COM" << comNumber
               << ": " << e.message;
    // The label went with the refused board: the operator scans it again for its next try.
    grant.refusal = Refusal(e);
    return grant;
  }
  // The ledger takes changes again: boards that ended while it could not are settled now.
  SettleWaiting();
  // One value per pool, keyed by pool name.
  for (const ReservedValue& value : claim.values) grant.values[value.pool] = value.value;
  std::vector<char> patched;
  const auto index = static_cast<size_t>(position);
  // The values are written into a patched copy, so the shared original bytes stay the same for the
  // other slots.
  if (std::string why = PatchIdentity(*(*itemBytes)[index], m_layout, grant.values, &patched);
      !why.empty()) {
    // Never sent, but a value that cannot go into its field would only stop the next board too.
    if (LedgerError e = m_ledger->VoidClaim(claim.id, "does not fit the identity item: " + why)) {
      LOG(ERROR) << "in function[" << "LedgerIdentitySource::Reserve" << "], " << e.message;
    }
    grant.values.clear();
    grant.refusal = Refused(Zemora::MessageId::IdentityBadValue, {Wide(why)});
    return grant;
  }
  // The new list shares every item's bytes except the identity item's, which is replaced by this
  // board's patched copy.
  auto bytes = std::make_shared<std::vector<TarvikXmoderm::SharedFile>>(*itemBytes);
  (*bytes)[index] = std::make_shared<const std::vector<char>>(std::move(patched));
  grant.itemBytes = std::move(bytes);
  grant.identityItem = position;
  grant.label = request.label;
  std::lock_guard<std::mutex> lock(m_lock);
  // m_held keeps one claim per slot until End settles it; a claim id of zero means the slot holds
  // none.
  Held& held = m_held[slot];
  if (held.claim != 0) {
    // The slot's last board was never settled (cannot happen through the controller): its values
    // may have been sent, so they are never handed out again.
    LOG(ERROR) << "in function[" << "LedgerIdentitySource::Reserve" << "], slot " << slot
               << " still held claim " << held.claim << "; voided";
    if (LedgerError e = m_ledger->VoidClaim(held.claim, "left unsettled on its slot")) {
      LOG(ERROR) << "in function[" << "LedgerIdentitySource::Reserve" << "], " << e.message;
    }
  }
  held = Held{claim.id, grant.values};
  return grant;
}

// The claim is found by slot and matched against the values the board carried, so an outcome with
// no claim or with other values settles nothing.
void LedgerIdentitySource::End(const PortOutcome& outcome) {
  Held held;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_held.find(outcome.slot);
    // Only the board the slot's claim belongs to settles it.
    if (it == m_held.end() || it->second.values != outcome.identity) return;
    held = it->second;
    m_held.erase(it);
  }
  Settlement settlement;
  settlement.claim = held.claim;
  settlement.comNumber = outcome.comNumber;
  // Success marks the values burned; a failure after they were sent voids them, and a failure
  // before sending releases them.
  if (outcome.success) {
    settlement.kind = Settlement::Kind::Burned;
    // The record id joins the COM number and a UTC timestamp, as in "COM7 " followed by the time.
    settlement.burned.recordId = "COM" + std::to_string(outcome.comNumber) + " " + UtcTimestamp();
    settlement.burned.result = "ok";
  } else if (outcome.identitySent) {
    settlement.kind = Settlement::Kind::Void;
    const std::string text = Zemora::Unicode_to_UTF8(outcome.failureText);
    settlement.reason = "the burn failed after the identity was sent" +
                        (text.empty() ? std::string() : ": " + text);
  } else {
    settlement.kind = Settlement::Kind::Release;
  }
  const LedgerError error = Settle(settlement);
  // A settle that went through is also the moment to retry the settlements waiting.
  if (!error) {
    SettleWaiting();
    return;
  }
  // Only I/O and lock errors wait for a retry; any other error was already logged by Settle.
  if (error.code == LedgerErrc::Io || error.code == LedgerErrc::Locked) {
    // The board ended as it did whatever the database says: its claim stays reserved (never
    // handed out) and is settled as the board ended once the ledger takes changes again.
    LOG(WARNING) << "in function[" << "LedgerIdentitySource::End" << "], COM" << outcome.comNumber
                 << " claim " << held.claim << " waits to be settled: " << error.message;
    std::lock_guard<std::mutex> lock(m_waitingLock);
    m_waiting.push_back(std::move(settlement));
  }
}

LedgerError LedgerIdentitySource::Settle(const Settlement& settlement) {
  LedgerError error;
  const char* what = "";
  switch (settlement.kind) {
    case Settlement::Kind::Burned:
      error = m_ledger->MarkBurned(settlement.claim, settlement.burned);
      what = "burned";
      break;
    case Settlement::Kind::Void:
      error = m_ledger->VoidClaim(settlement.claim, settlement.reason);
      what = "void";
      break;
    case Settlement::Kind::Release:
      error = m_ledger->Release(settlement.claim);
      what = "released";
      break;
  }
  if (error) {
    // The claim stays reserved: the station's next session voids it, it is never handed out.
    LOG(ERROR) << "in function[" << "LedgerIdentitySource::Settle" << "], COM"
               << settlement.comNumber << " claim " << settlement.claim << " not " << what << ": "
               << error.message;
  }
  return error;
}

void LedgerIdentitySource::SettleWaiting() {
  // The list is swapped out under its lock and settled without it, so End can add to it meanwhile,
  // and no ledger call holds m_waitingLock.
  std::vector<Settlement> waiting;
  {
    std::lock_guard<std::mutex> lock(m_waitingLock);
    waiting.swap(m_waiting);
  }
  std::vector<Settlement> still;
  for (Settlement& settlement : waiting) {
    const LedgerError error = Settle(settlement);
    // The same two errors keep a settlement waiting; any other error drops it after Settle logged
    // it.
    if (error.code == LedgerErrc::Io || error.code == LedgerErrc::Locked) {
      still.push_back(std::move(settlement));
    } else if (!error) {
      LOG(INFO) << "in function[" << "LedgerIdentitySource::SettleWaiting" << "], COM"
                << settlement.comNumber << " claim " << settlement.claim << " settled late";
    }
  }
  if (still.empty()) return;
  // The settlements still waiting go after any that End added during the retry.
  std::lock_guard<std::mutex> lock(m_waitingLock);
  m_waiting.insert(m_waiting.end(), std::make_move_iterator(still.begin()),
                   std::make_move_iterator(still.end()));
}

std::optional<std::map<std::string, long long>> LedgerIdentitySource::FreeValues() {
  std::map<std::string, long long> free;
  // A single failed status query returns no map at all, never a partial one.
  for (const std::string& pool : m_layout.Pools()) {
    PoolStatus status;
    if (m_ledger->PoolStatusOf(pool, &status)) return std::nullopt;
    free[pool] = static_cast<long long>(status.free);
  }
  return free;
}

}  // namespace Corvane
