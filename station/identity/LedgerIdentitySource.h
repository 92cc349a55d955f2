#pragma once
// Each board's identity from the identity ledger: one value of every pool of [IDENTITY] per
// board, reserved in one transaction, put into the board's own copy of the identity item, and
// settled when the board's burn ends:
//   - ok: the values are burned on the board, for good;
//   - failed after the identity item's first packet went out: void, with the failure as reason;
//   - failed or stopped before that: back to the pools.
// A dry pool, a duplicate label or a ledger that fails refuses the board before a byte is sent.
//
// Labels: an operator scans a board's label (or a script gives one per socket); it binds to the
// next board that starts in any socket, or to one socket's next board, and goes into the ledger
// and the board's record. A label already on a board burned ok is refused. A board refused its
// identity takes its label with it: the operator scans the label again for the board's next try.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/BoardIdentity.h"
#include "ledger/IdentityLedger.h"
#include "package/IdentityLayout.h"
#include "zemora/message.h"

namespace Corvane {

class LedgerIdentitySource : public BoardIdentitySource {
 public:
  // Opens the ledger at location and starts this station's session on it (what dead sessions of
  // the station left reserved is voided and listed in *voided). Null with *error on failure.
  static std::unique_ptr<LedgerIdentitySource> Open(const std::string& location,
                                                    IdentityLayout layout,
                                                    const std::string& station,
                                                    std::wstring* error,
                                                    std::vector<ValueRecord>* voided = nullptr);
  // Ends the session: values still reserved are voided (they may have been sent).
  ~LedgerIdentitySource() override;

  // The package burned, as the ledger records it.
  void SetPackage(std::string package);
  // Boards without a label are refused (scripted lines give every board one).
  void RequireLabels(bool on);

  // A scanned label: for the next board that starts in any socket (comNumber 0) or for the next
  // board of one socket. An empty message when bound, else the refusal for the operator
  // (IdentityDuplicateLabel for a label already burned ok, or queued or bound already).
  Zemora::Message BindLabel(const std::string& label, int comNumber = 0);
  // Labels scanned and not yet given to a board.
  size_t PendingLabels() const;

  std::wstring BeginRun(const RunSnapshot& run) override;
  IdentityGrant Reserve(int slot, int comNumber) override;
  void End(const PortOutcome& outcome) override;

  // Values each pool of the layout can still hand out; nothing when the ledger cannot be read
  // right now (the live metrics show it as down).
  std::optional<std::map<std::string, long long>> FreeValues();

  IdentityLedger& Ledger() { return *m_ledger; }
  const IdentityLayout& Layout() const { return m_layout; }

 private:
  LedgerIdentitySource(std::unique_ptr<IdentityLedger> ledger, IdentityLayout layout);
  // The label for a board of the socket: bound to it, else the next scanned. Under m_lock.
  std::string TakeLabelLocked(int comNumber);
  // What became of a board whose settling the ledger could not take (the database was away).
  struct Settlement {
    enum class Kind { Burned, Void, Release } kind = Kind::Release;
    std::int64_t claim = 0;
    int comNumber = 0;
    BurnOutcome burned;
    std::string reason;
  };
  LedgerError Settle(const Settlement& settlement);
  // Tries again what waits to be settled; keeps what the ledger still cannot take.
  void SettleWaiting();

  const std::unique_ptr<IdentityLedger> m_ledger;
  const IdentityLayout m_layout;

  mutable std::mutex m_lock;
  std::string m_package;
  bool m_requireLabels = false;
  // The run: every item's bytes, and the position of the identity item.
  std::shared_ptr<const std::vector<TarvikXmoderm::SharedFile>> m_itemBytes;
  int m_identityItem = -1;
  struct Held {
    std::int64_t claim = 0;
    std::map<std::string, std::string> values;
  };
  std::map<int, Held> m_held;  // by slot
  // Boards that ended while the ledger could not be written: their claims stay reserved in the
  // store (never handed out) until they are settled as the boards ended.
  std::mutex m_waitingLock;
  std::vector<Settlement> m_waiting;
  std::deque<std::string> m_nextLabels;
  std::map<int, std::string> m_socketLabels;  // by COM number
};

}  // namespace Corvane
