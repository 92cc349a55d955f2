/*
 * Turns the outcome of a full burn into a ledger verdict. A failed burn gives Release when the
 * identity could not have reached the device, and Void otherwise. A passed burn gives Void when
 * either read-back is missing or differs (wifimac is checked before btsn), and Burned when both
 * match.
 */
#include "ledger_full_burn.h"

namespace dfu_cli {

LedgerVerdict JudgeFullBurn(const FullBurnOutcome& outcome, std::string* reason) {
  reason->clear();
  if (!outcome.burned) {
    if (!outcome.identityMayBeSent) return LedgerVerdict::Release;
    *reason = "full burn failed after the identity was sent";
    return LedgerVerdict::Void;
  }
  const struct {
    const char* name;
    const std::string& written;
    const std::optional<std::string>& read;
  } values[] = {{"wifimac", outcome.wifimac, outcome.readWifimac},
                {"btsn", outcome.btsn, outcome.readBtsn}};
  for (const auto& v : values) {
    if (!v.read) {
      *reason = std::string("read-back of ") + v.name + " failed";
      return LedgerVerdict::Void;
    }
    if (*v.read != v.written) {
      *reason = std::string("read-back of ") + v.name + " gave " + *v.read + ", not " + v.written;
      return LedgerVerdict::Void;
    }
  }
  return LedgerVerdict::Burned;
}

}  // namespace dfu_cli
