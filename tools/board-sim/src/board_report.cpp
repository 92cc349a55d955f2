#include "board_sim/board_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace boardsim {
namespace {

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Number(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

std::string Strings(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + Quote(list[i]);
  return out + "]";
}

}  // namespace

TurnaroundStats Summarise(std::vector<std::uint32_t> samples) {
  TurnaroundStats s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size()))) - 1;
    return static_cast<double>(samples[std::min(i, samples.size() - 1)]);
  };
  s.medianUs = samples.size() % 2
                   ? samples[samples.size() / 2]
                   : (double(samples[samples.size() / 2 - 1]) + samples[samples.size() / 2]) / 2;
  s.p99Us = at(0.99);
  s.maxUs = samples.back();
  return s;
}

std::string ToJson(const BoardReport& r) {
  std::string j = "{\n";
  const auto field = [&j](const std::string& name, const std::string& value, bool last = false) {
    j += "  " + Quote(name) + ": " + value + (last ? "\n" : ",\n");
  };
  field("com", Quote("COM" + std::to_string(r.com)));
  field("port", Quote(r.port));
  field("verdict", Quote(r.good ? "good" : "bad"));
  field("finished", Bool(r.finished));
  field("failure", Quote(r.failure));
  field("problems", Strings(r.problems));
  field("faults", Strings(r.faults));
  field("start_requests", std::to_string(r.startRequests));
  field("start_line_rate", std::to_string(r.startLineRate));
  field("layout", Quote(r.layout));
  field("header_rate", std::to_string(r.headerRate));
  field("header_flags", std::to_string(r.headerFlags));
  field("expected_items", std::to_string(r.expectedItems));
  field("rate_switch", "{\"requested\": " + std::to_string(r.rateSwitch.requested) +
                           ", \"seen\": " + Bool(r.rateSwitch.seen) +
                           ", \"line_rate_at_next_item\": " +
                           std::to_string(r.rateSwitch.lineRateAtNextItem) +
                           ", \"after_header_ms\": " + Number(r.rateSwitch.afterHeaderMs) + "}");
  std::string items = "[";
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    const ItemReport& it = r.items[i];
    items += std::string(i ? "," : "") + "\n    {\"position\": " + std::to_string(it.position) +
             ", \"file\": " + Quote(it.file) + ", \"key\": " + Quote(it.key) +
             ", \"index\": " + std::to_string(it.index) +
             ", \"packets\": " + std::to_string(it.packets) +
             ", \"received\": " + std::to_string(it.received) +
             ", \"size\": " + (it.size ? std::to_string(*it.size) : "null") +
             ", \"size_source\": " + Quote(it.sizeSource) + ", \"md5\": " + Quote(it.md5) +
             ", \"skipped\": " + Bool(it.skipped) + ", \"reference\": " + Quote(it.reference) +
             ", \"ok\": " + Bool(it.ok) + ", \"problem\": " + Quote(it.problem) + "}";
  }
  field("items", items + (r.items.empty() ? "]" : "\n  ]"));
  field("bytes", std::to_string(r.bytes));
  field("packets", std::to_string(r.packets));
  field("naks_sent", std::to_string(r.naksSent));
  field("bad_crc", std::to_string(r.badCrc));
  field("bad_block_complement", std::to_string(r.badBlockComplement));
  field("wrong_block", std::to_string(r.wrongBlock));
  field("duplicates", std::to_string(r.duplicates));
  field("packet_timeouts", std::to_string(r.packetTimeouts));
  field("stray_bytes", std::to_string(r.strayBytes));
  field("elapsed_ms", Number(r.elapsedMs));
  const TurnaroundStats t = Summarise(r.turnaroundUs);
  field("turnaround_us", "{\"count\": " + std::to_string(t.count) +
                             ", \"median\": " + Number(t.medianUs) + ", \"p99\": " +
                             Number(t.p99Us) + ", \"max\": " + Number(t.maxUs) + "}");
  std::string tests = "[";
  for (std::size_t i = 0; i < r.factoryTests.size(); ++i) {
    const FactoryTestReport& ft = r.factoryTests[i];
    tests += std::string(i ? ", " : "") + "{\"name\": " + Quote(ft.name) +
             ", \"answer\": " + Quote(ft.answer) + ", \"command_seen\": " + Bool(ft.commandSeen) +
             ", \"line_rate\": " + std::to_string(ft.lineRate) + "}";
  }
  field("factory_tests", tests + "]");
  field("unknown_commands", Strings(r.unknownCommands), true);
  return j + "}\n";
}

}  // namespace boardsim
