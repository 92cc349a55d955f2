/*
 * Turns a finished board's BoardReport into the text of its JSON report, and reduces the raw
 * turnaround samples to a count, median, 99th percentile and maximum. ToJson fills an ordered_json
 * object, so fields come out in the order they are set. It then writes the layout itself: Inline
 * renders any value on one line, OnePerLine gives each burn item a line of its own, and ToJson
 * puts one top-level field on each line. Times go through Tenths before they are stored.
 */
#include "board_sim/board_report.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace boardsim {
namespace {

using Json = nlohmann::ordered_json;

// A report is read by people as much as by programs: one top-level field per line, small objects
// and lists on their line, each item of the burn on a line of its own. The library writes every
// value; only the layout is ours.
std::string Inline(const Json& value) {
  // Scalars are dumped by the library in compact form. With the replace handler, invalid UTF-8 in
  // a string is written as a replacement character instead of throwing, so one bad byte in a name
  // cannot stop the report.
  if (!value.is_structured()) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out = value.is_object() ? "{" : "[";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    // Keys are wrapped in Json so the library quotes and escapes them exactly as it does string
    // values.
    if (value.is_object()) out += Inline(Json(it.key())) + ": ";
    out += Inline(*it);
  }
  return out + (value.is_object() ? "}" : "]");
}

std::string OnePerLine(const Json& list) {
  if (list.empty()) return "[]";
  std::string out = "[";
  // Items are indented four spaces and the closing bracket two, which matches the indent ToJson
  // gives top-level fields; two items give "[\n    {...},\n    {...}\n  ]".
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ",\n    " : "\n    ") + Inline(list[i]);
  return out + "\n  ]";
}

// Times in the report keep one decimal.
double Tenths(double value) { return std::round(value * 10) / 10; }

}  // namespace

// The samples are taken by value because they are sorted here. An empty list returns with only
// count set, leaving the other fields at their defaults.
TurnaroundStats Summarise(std::vector<std::uint32_t> samples) {
  TurnaroundStats s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    // Nearest-rank percentile with a 1-based rank of ceil(q·n); for 250 samples, p99 gives
    // ceil(247.5) = 248, which is index 247. The min stops a rank pushed past n by rounding from
    // indexing out of range.
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size()))) - 1;
    return static_cast<double>(samples[std::min(i, samples.size() - 1)]);
  };
  // An odd count takes the middle sample. An even count averages the two middle samples in double,
  // so 10 and 13 give 11.5 with no integer truncation.
  s.medianUs = samples.size() % 2
                   ? samples[samples.size() / 2]
                   : (double(samples[samples.size() / 2 - 1]) + samples[samples.size() / 2]) / 2;
  s.p99Us = at(0.99);
  s.maxUs = samples.back();
  return s;
}

std::string ToJson(const BoardReport& r) {
  Json items = Json::array();
  for (const ItemReport& it : r.items) {
    // An item with no size writes null, so a missing size stays distinct from a size of zero.
    items.push_back({{"position", it.position},
                     {"file", it.file},
                     {"key", it.key},
                     {"index", it.index},
                     {"packets", it.packets},
                     {"received", it.received},
                     {"size", it.size ? Json(*it.size) : Json(nullptr)},
                     {"size_source", it.sizeSource},
                     {"md5", it.md5},
                     {"skipped", it.skipped},
                     {"reference", it.reference},
                     {"ok", it.ok},
                     {"problem", it.problem}});
  }
  Json tests = Json::array();
  for (const FactoryTestReport& ft : r.factoryTests) {
    tests.push_back({{"name", ft.name},
                     {"answer", ft.answer},
                     {"command_seen", ft.commandSeen},
                     {"line_rate", ft.lineRate}});
  }
  const TurnaroundStats t = Summarise(r.turnaroundUs);
  Json report;
  // Only the port number is held; the report shows it as, for example, COM7.
  report["com"] = "COM" + std::to_string(r.com);
  report["round"] = r.round;
  report["port"] = r.port;
  report["verdict"] = r.good ? "good" : "bad";
  report["finished"] = r.finished;
  report["failure"] = r.failure;
  report["problems"] = r.problems;
  report["faults"] = r.faults;
  // Counts this attempt plus each earlier one, so a board with no earlier attempts reports 1.
  report["attempts"] = static_cast<int>(r.earlierAttempts.size()) + 1;
  report["earlier_attempts"] = r.earlierAttempts;
  report["start_requests"] = r.startRequests;
  report["start_requests_after_burn"] = r.startRequestsAfterBurn;
  report["write_ms"] = r.writeMs;
  report["start_line_rate"] = r.startLineRate;
  report["layout"] = r.layout;
  report["header_rate"] = r.headerRate;
  report["header_flags"] = r.headerFlags;
  report["expected_items"] = r.expectedItems;
  report["rate_switch"] = {{"requested", r.rateSwitch.requested},
                           {"seen", r.rateSwitch.seen},
                           {"line_rate_at_next_item", r.rateSwitch.lineRateAtNextItem},
                           {"after_header_ms", Tenths(r.rateSwitch.afterHeaderMs)}};
  report["items"] = std::move(items);
  report["bytes"] = r.bytes;
  report["packets"] = r.packets;
  report["naks_sent"] = r.naksSent;
  report["bad_crc"] = r.badCrc;
  report["bad_block_complement"] = r.badBlockComplement;
  report["wrong_block"] = r.wrongBlock;
  report["duplicates"] = r.duplicates;
  report["packet_timeouts"] = r.packetTimeouts;
  report["stray_bytes"] = r.strayBytes;
  report["elapsed_ms"] = Tenths(r.elapsedMs);
  report["turnaround_us"] = {{"count", t.count},
                             {"median", Tenths(t.medianUs)},
                             {"p99", Tenths(t.p99Us)},
                             {"max", Tenths(t.maxUs)}};
  report["factory_tests"] = std::move(tests);
  report["unknown_commands"] = r.unknownCommands;
  // The identity object is written only when some field was read, and it keeps the order of the
  // r.identity pairs.
  if (!r.identity.empty()) {
    Json identity = Json::object();
    for (const auto& [name, value] : r.identity) identity[name] = value;
    report["identity"] = std::move(identity);
  }

  std::string j = "{\n";
  for (auto it = report.begin(); it != report.end(); ++it) {
    if (it != report.begin()) j += ",\n";
    // Only the items list is spread over several lines. Every other top-level value, including the
    // nested rate_switch and turnaround_us objects, stays on one line.
    j += "  " + Inline(Json(it.key())) + ": " + (it.key() == "items" ? OnePerLine(*it) : Inline(*it));
  }
  return j + "\n}\n";
}

}  // namespace boardsim
