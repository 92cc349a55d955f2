#include "ledger/IdentityLedger.h"
#include "ledger/SqliteLedger.h"

namespace Corvane {

// *error is cleared first, so a caller that gets a ledger back finds no error left over from an
// earlier call.
std::unique_ptr<IdentityLedger> OpenIdentityLedger(const std::string& location,
                                                   const LedgerOpenOptions& options,
                                                   LedgerError* error) {
  *error = LedgerError{};
  if (location.empty()) {
    *error = {LedgerErrc::Invalid, "no ledger location given"};
    return nullptr;
  }
  if (location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0) {
    *error = {LedgerErrc::Unsupported,
              "this build cannot open a PostgreSQL ledger (" + location + ")"};
    return nullptr;
  }
  if (location.find("://") != std::string::npos) {
    *error = {LedgerErrc::Unsupported, "unknown kind of ledger location: " + location};
    return nullptr;
  }
  return OpenSqliteLedger(location, options, error);
}

}  // namespace Corvane
