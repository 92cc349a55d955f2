#pragma once
// What one simulated board saw during a burn, and its verdict; written as COMn.json.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

struct ItemReport {
  int position = 0;  // 1-based, in burn order
  std::string file;  // the station's file name for the item, when known
  std::string key;
  int index = -1;             // entry index in the header; -1 for items without entry
  int packets = 0;            // distinct packets accepted
  std::uint64_t received = 0; // payload bytes accepted, fill included
  std::optional<std::uint64_t> size;  // the item's own size, fill removed
  std::string sizeSource;     // "header", "reference" or "fill" (trailing 0x1A removed)
  std::string md5;            // of the first `size` bytes
  bool skipped = false;       // the board asked to skip it
  std::string reference = "not-given";  // "match", "mismatch", "absent", "not-given"
  bool ok = true;
  std::string problem;
};

struct FactoryTestReport {
  std::string name;
  std::string answer;      // pass, fail, silent, split, broken
  bool commandSeen = false;
  std::uint32_t lineRate = 0;  // rate on the line when the command came
};

struct TurnaroundStats {
  std::size_t count = 0;
  double medianUs = 0;
  double p99Us = 0;
  double maxUs = 0;
};

TurnaroundStats Summarise(std::vector<std::uint32_t> samplesUs);

struct BoardReport {
  int com = 0;
  int round = 1;                      // which board of its socket, from 1
  std::string port;
  bool finished = false;
  bool good = false;
  std::string failure;                // first problem, empty when good
  std::vector<std::string> problems;  // every problem
  std::vector<std::string> faults;    // faults asked for on the command line
  // The attempts before the last one that a fault ended (--after-fault loader): their failures.
  std::vector<std::string> earlierAttempts;

  int startRequests = 0;
  int startRequestsAfterBurn = 0;   // answered by a burned board left in its boot loader
  int writeMs = 0;                  // flash write time per packet
  std::uint32_t startLineRate = 0;  // rate on the line when the first start request came
  std::string layout;               // of the header, once decoded
  std::uint32_t headerRate = 0;
  std::uint32_t headerFlags = 0;
  int expectedItems = 0;            // 0 until the header is known

  struct RateSwitch {
    std::uint32_t requested = 0;
    bool seen = false;                 // the line had the header's rate in time
    std::uint32_t lineRateAtNextItem = 0;
    double afterHeaderMs = -1;         // from the header's EOT to the rate appearing on the line
  } rateSwitch;

  std::vector<ItemReport> items;
  std::uint64_t bytes = 0;
  int packets = 0;
  int naksSent = 0;
  int badCrc = 0;
  int badBlockComplement = 0;
  int wrongBlock = 0;
  int duplicates = 0;
  int packetTimeouts = 0;
  int strayBytes = 0;
  double elapsedMs = 0;                 // from the first start request to the end
  std::vector<std::uint32_t> turnaroundUs;  // ACK written to next packet's first byte read
  std::vector<FactoryTestReport> factoryTests;
  std::vector<std::string> unknownCommands;
  // The identity the board received, by field name in the order asked for (empty: none asked).
  std::vector<std::pair<std::string, std::string>> identity;
};

std::string ToJson(const BoardReport& report);

}  // namespace boardsim
