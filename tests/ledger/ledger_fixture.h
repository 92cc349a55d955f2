/*
 * Builds the ledger every ledger test starts from. RangePool and CounterPool fill a PoolSpec for
 * one range or counter pool. LedgerFile keeps a fresh temporary folder per test and always points
 * at its ledger.sqlite. Create must come first because Open does not ask for creation, and a
 * missing file fails to open. Start then begins a station's session on any handle to that file.
 */
#pragma once
// A ledger file in a temporary folder, initialised, with the three pools of a board's identity.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ledger/IdentityLedger.h"
#include "temp_dir.h"

namespace ledger_test {

// Covers every value from first to last, both inclusive, taking each step-th one; step 1 means
// every value.
inline Corvane::PoolSpec RangePool(const std::string& name, const std::string& first,
                                   const std::string& last, std::uint64_t step = 1) {
  Corvane::PoolSpec newPool;
  newPool.name = name;
  newPool.kind = Corvane::PoolKind::Range;
  newPool.first = first;
  newPool.last = last;
  newPool.step = step;
  return newPool;
}

// Start and end are inclusive sequence numbers: start 1, end 3 with K{seq} yields K1, K2 and K3 in
// the store tests.
inline Corvane::PoolSpec CounterPool(const std::string& name, const std::string& format,
                                     std::uint64_t start, std::uint64_t end = 0) {
  Corvane::PoolSpec newPool;
  newPool.name = name;
  newPool.kind = Corvane::PoolKind::Counter;
  newPool.format = format;
  newPool.start = start;
  newPool.end = end;
  return newPool;
}

class LedgerFile : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("ledger.sqlite"); }

  // Opens the existing file without creation. A failure is recorded as a test failure, but null is
  // still returned, so the caller must check it.
  std::unique_ptr<Corvane::IdentityLedger> Open(int busyTimeoutMs = 5000) {
    Corvane::LedgerError error;
    Corvane::LedgerOpenOptions options;
    options.busyTimeoutMs = busyTimeoutMs;
    auto ledger = Corvane::OpenIdentityLedger(Path(), options, &error);
    EXPECT_TRUE(ledger) << error.message;
    return ledger;
  }

  // A new file with pools wifimac, btsn (each `addresses` values) and sn (a counter).
  std::unique_ptr<Corvane::IdentityLedger> Create(std::uint64_t addresses = 0x10000) {
    // Sets create, which Open leaves off.
    Corvane::LedgerError error;
    Corvane::LedgerOpenOptions options;
    options.create = true;
    auto ledger = Corvane::OpenIdentityLedger(Path(), options, &error);
    EXPECT_TRUE(ledger) << error.message;
    // Without a ledger there is nothing to initialise or fill, so the null is handed straight
    // back.
    if (!ledger) return ledger;
    EXPECT_FALSE(ledger->Init()) << "init";
    // Writes the last address as 12 uppercase hex digits. The default 0x10000 gives 0A1B2C00FFFF.
    // btsn uses the 0A1B2D block, so the two ranges stay apart as long as addresses is at most
    // 0x1000000.
    char last[16];
    std::snprintf(last, sizeof last, "%012llX",
                  static_cast<unsigned long long>(0x0A1B2C000000ULL + addresses - 1));
    EXPECT_FALSE(ledger->AddPool(RangePool("wifimac", "0A1B2C000000", last)));
    std::snprintf(last, sizeof last, "%012llX",
                  static_cast<unsigned long long>(0x0A1B2D000000ULL + addresses - 1));
    EXPECT_FALSE(ledger->AddPool(RangePool("btsn", "0A1B2D000000", last)));
    EXPECT_FALSE(ledger->AddPool(CounterPool("sn", "CV2612{seq:06}", 1)));
    return ledger;
  }

  // Static, so it can start a session on any handle. The returned voided list holds what this
  // station's dead earlier sessions had left reserved.
  static Corvane::SessionStart Start(Corvane::IdentityLedger& ledger, const std::string& station,
                                     const std::string& host = "") {
    Corvane::SessionOptions options;
    options.station = station;
    options.host = host;
    Corvane::SessionStart started;
    const auto error = ledger.StartSession(options, &started);
    EXPECT_FALSE(error) << error.message;
    return started;
  }

  corvane_test::TempDir dir_{"ledger"};
};

// Tests rely on a claim's values following this order, for example values[0] being wifimac and
// values[2] being sn.
inline const std::vector<std::string> kIdentityPools = {"wifimac", "btsn", "sn"};

}  // namespace ledger_test
