#pragma once
// The hook through which the burn controller hands each board its own identity (serial numbers,
// MAC addresses) and settles it when the board's burn ends. The controller knows nothing of
// where the values come from; the station's ledger implements this (station/identity).
//
// Calls: BeginRun on the thread that starts a run, before any port of it is written; Reserve on
// the slot's thread at the board's first "C", before anything is sent to it; End once per board
// that got a grant, from whichever thread ends its burn. Implementations are thread-safe.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/BurnView.h"
#include "core/PortSlot.h"
#include "zemora/message.h"

namespace Corvane {

struct IdentityGrant {
  // Not empty: the board must not be burned (a pool ran dry, a duplicate label, the ledger
  // failed); the board's row and outcome say this.
  Zemora::Message refusal;
  std::map<std::string, std::string> values;  // by pool
  std::string label;                          // the board's scanned label, "" when none
  // The run's item bytes with this board's identity item in place of the shared copy.
  std::shared_ptr<const std::vector<TarvikXmoderm::SharedFile>> itemBytes;
  int identityItem = -1;  // position of that item in the run's list
};

class BoardIdentitySource {
 public:
  virtual ~BoardIdentitySource() = default;
  // A run starts with these items: "" or why it must not (the identity item is not among them
  // or cannot be read, a field lies beyond it, the ledger cannot hand out its pools).
  virtual std::wstring BeginRun(const RunSnapshot& run) = 0;
  // A board answered on the slot: one value of each pool, and the item made for it.
  virtual IdentityGrant Reserve(int slot, int comNumber) = 0;
  // The burn of a board that got a grant ended (outcome.identity holds its values): burned when
  // it succeeded, void when its identity item may have reached it (outcome.identitySent), else
  // back to the pools.
  virtual void End(const PortOutcome& outcome) = 0;
};

}  // namespace Corvane
