#pragma once
// What becomes of a board's ledger values after a full burn: burned only when the burn passed
// and both values read back as written; back to the pools only when the burn failed before the
// identity could reach the device; void otherwise (they may be in its flash).
#include <optional>
#include <string>

namespace dfu_cli {

enum class LedgerVerdict { Burned, Release, Void };

struct FullBurnOutcome {
  bool burned = false;
  bool identityMayBeSent = true;
  std::string wifimac;  // reserved values, upper-case digits
  std::string btsn;
  std::optional<std::string> readWifimac;  // nothing when the read-back failed
  std::optional<std::string> readBtsn;
};

// The verdict, and in *reason why the values are void (empty otherwise).
LedgerVerdict JudgeFullBurn(const FullBurnOutcome& outcome, std::string* reason);

}  // namespace dfu_cli
