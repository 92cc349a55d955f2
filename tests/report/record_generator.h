#pragma once
// Results records of a made-up shift, written the way corvane-burn writes them, together with an
// independent count of what a report over them must say.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace reporttest {

struct GeneratedRecord {
  std::string station;
  int com = 0;
  int64_t timeMs = 0;
  bool factoryTest = false;
  std::string result;
  std::string failureClass;  // "" when none (or null in the record)
  double seconds = 0;
};

struct GroupCount {
  uint64_t boards = 0, burned = 0, failed = 0, other = 0, tested = 0, testFailures = 0;
  std::map<std::string, uint64_t> classes;
  std::vector<double> burnTimes;  // of burned boards
};
// By station and COM number; COM 0 holds the station's total.
using Truth = std::map<std::pair<std::string, int>, GroupCount>;
void Count(Truth& truth, const GeneratedRecord& record);

struct ShiftPlan {
  int firstCom = 3;
  int sockets = 12;
  int64_t startMs = 1797235200000;  // 2026-12-14T08:00:00Z
  int64_t meanGapMs = 20000;        // between two records of one station
  std::string badStation;           // its socket badCom fails half of its burns
  int badCom = 0;
};

class RecordGenerator {
 public:
  RecordGenerator(ShiftPlan plan, uint32_t seed);
  // The next record of `station` as one JSON line without its line feed.
  std::string Next(const std::string& station, GeneratedRecord* record = nullptr);

 private:
  ShiftPlan m_plan;
  std::mt19937 m_random;
  std::map<std::string, int64_t> m_clock;  // per station
};

// "2026-12-14T08:00:00.000Z"
std::string IsoTime(int64_t timeMs);

}  // namespace reporttest
