/*
 * Generates synthetic burn and factory-test records as JSON lines, and tallies the same records
 * independently so a report over them can be checked. RecordGenerator::Next advances a per-station
 * clock and draws the socket and outcome from the seeded Mersenne Twister. It fills a
 * GeneratedRecord and returns the matching JSON line. Count then adds that record to a Truth map.
 * The same seed and call order reproduce the same records.
 */
#include "record_generator.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace reporttest {

void Count(Truth& truth, const GeneratedRecord& r) {
  // Each record is counted twice: under its own socket and under COM 0, the station's total.
  for (int com : {r.com, 0}) {
    GroupCount& g = truth[{r.station, com}];
    if (r.factoryTest) {
      ++g.tested;
      // Factory tests never touch the burn counts; "failed" and "not-tested" both count as test
      // failures.
      if (r.result != "ok") ++g.testFailures;
      continue;
    }
    ++g.boards;
    if (r.result == "ok") {
      ++g.burned;
      g.burnTimes.push_back(r.seconds);
    } else if (r.result == "failed") {
      ++g.failed;
      // An empty class, such as the last entry of kClasses, is tallied as "unclassified".
      ++g.classes[r.failureClass.empty() ? "unclassified" : r.failureClass];
    } else {
      ++g.other;
    }
  }
}

std::string IsoTime(int64_t timeMs) {
  const std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  // For example, 1797235200123 ms gives "...T08:00:00.123Z".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(timeMs % 1000));
  return text;
}

RecordGenerator::RecordGenerator(ShiftPlan plan, uint32_t seed)
    : m_plan(std::move(plan)), m_random(seed) {}

std::string RecordGenerator::Next(const std::string& station, GeneratedRecord* out) {
  auto uniform = [&](double from, double to) {
    return std::uniform_real_distribution<double>(from, to)(m_random);
  };
  // A station's first call starts its clock at startMs; later calls continue from there,
  // independent of other stations.
  int64_t& clock = m_clock.try_emplace(station, m_plan.startMs).first->second;
  // The gap is uniform in [0, 2·meanGapMs), so its mean is meanGapMs; the default gives up to 40
  // s.
  clock += static_cast<int64_t>(uniform(0, 2.0 * static_cast<double>(m_plan.meanGapMs)));
  GeneratedRecord r;
  r.station = station;
  r.com = m_plan.firstCom + std::uniform_int_distribution<int>(0, m_plan.sockets - 1)(m_random);
  r.timeMs = clock;
  r.factoryTest = uniform(0, 1) < 0.15;
  const bool bad = station == m_plan.badStation && r.com == m_plan.badCom;
  static const char* const kClasses[] = {"handshake", "transfer", "port", "rate change", "timeout", ""};
  nlohmann::ordered_json json;
  json["time"] = IsoTime(r.timeMs);
  json["station"] = station;
  json["com"] = r.com;
  json["device"] = "/dev/ttyUSB" + std::to_string(r.com - m_plan.firstCom);
  if (r.factoryTest) {
    const double draw = uniform(0, 1);
    r.result = draw < 0.9 ? "ok" : draw < 0.97 ? "failed" : "not-tested";
    json["kind"] = "factory-test";
    json["package"] = nullptr;
    json["package_md5"] = nullptr;
    json["tests"] = {{"uart test", "pass"}, {"adc test", r.result == "ok" ? "pass" : "fail"}};
    json["result"] = r.result;
    json["failure"] = nullptr;
  } else {
    const double draw = uniform(0, 1);
    // The bad socket burns "ok" half the time and others 93 %. Draws up to 0.985 fail, up to 0.995
    // are "stopped", and the rest "not-burned"; Count puts the last two under other.
    r.result = draw < (bad ? 0.5 : 0.93) ? "ok" : draw < 0.985 ? "failed" : draw < 0.995 ? "stopped" : "not-burned";
    if (r.result == "failed") {
      r.failureClass = bad ? "handshake" : kClasses[std::uniform_int_distribution<int>(0, 5)(m_random)];
    }
    // Burn times are rounded to whole milliseconds in [25, 60) s.
    r.seconds = r.result == "ok" ? std::round(uniform(25, 60) * 1000) / 1000 : uniform(0, 10);
    json["package"] = "flash_all.bin";
    json["package_md5"] = "0123456789abcdef0123456789abcdef";
    json["factory"] = false;
    json["items"] = {{{"key", "boot"}, {"file", "addtion/Image/ImageBin/boot.bin"}, {"size", 16384}},
                     {{"key", "app"}, {"file", "addtion/Image/ImageBin/app_md5.bin"}, {"size", 1048576}}};
    json["bytes"] = 1100000;
    json["payload_bytes"] = 1064960;
    json["duration_s"] = r.seconds;
    json["retries"] = {{"start_requests", 0}, {"naks", 0}};
    json["result"] = r.result;
    json["failure"] = r.result == "failed" ? nlohmann::ordered_json("通信失败") : nlohmann::ordered_json(nullptr);
    json["failure_class"] = r.failureClass.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.failureClass);
  }
  if (out != nullptr) *out = r;
  return json.dump();
}

}  // namespace reporttest
