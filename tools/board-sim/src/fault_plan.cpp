/*
 * Parses the --fault option into a FaultPlan. SplitFaultOption separates the target, a COM port or
 * all with an optional @round, from the fault list. AddFaults splits that list at commas and
 * passes each NAME=VALUE to AddOne, which fills the matching plan field. Each accepted piece is
 * then recorded in plan.given. Packets are written as PACKET or ITEM.PACKET, and item and packet
 * numbers start at 1.
 */
#include "board_sim/fault_plan.h"

#include <charconv>

namespace boardsim {
namespace {

struct AnswerName {
  std::string_view text;
  TestAnswer answer;
};
constexpr AnswerName kAnswerNames[] = {
    {"pass", TestAnswer::Pass},     {"fail", TestAnswer::Fail},
    {"silent", TestAnswer::Silent}, {"split", TestAnswer::Split},
    {"broken", TestAnswer::Broken},
};

// Accepts only a string made up entirely of one number in the given base that is at least minimum;
// "12x" fails because ptr stops short of end, and a leading plus or space fails outright.
bool ParseInt(std::string_view text, int& value, int minimum, int base = 10) {
  if (text.empty()) return false;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  return ec == std::errc() && ptr == end && value >= minimum;
}

bool ParsePacket(std::string_view text, PacketRef& ref) {
  const auto dot = text.find('.');
  // Without a dot only the packet is set and ref.item keeps its default; "3.17" gives item 3,
  // packet 17.
  if (dot == std::string_view::npos) return ParseInt(text, ref.packet, 1);
  return ParseInt(text.substr(0, dot), ref.item, 1) && ParseInt(text.substr(dot + 1), ref.packet, 1);
}

bool AddOne(std::string_view name, std::string_view value, FaultPlan& plan) {
  PacketRef ref;
  if (name == "start") {
    if (value == "never") {
      // start=never stores 0; numeric values must be at least 1, so they can never be mistaken for
      // it.
      plan.answerStartRequest = 0;
      return true;
    }
    return ParseInt(value, plan.answerStartRequest, 1);
  }
  if (name == "nak") {
    FaultPlan::Nak nak;
    // nak=2.5x3 gives a count of 3. Without an x the count keeps its default, and npos makes
    // substr pass the whole value on as the packet.
    const auto x = value.find('x');
    if (x != std::string_view::npos && !ParseInt(value.substr(x + 1), nak.times, 1)) return false;
    if (!ParsePacket(value.substr(0, x), nak.at)) return false;
    plan.naks.push_back(nak);
    return true;
  }
  if (name == "corrupt") {
    if (!ParsePacket(value, ref)) return false;
    plan.corrupt.push_back(ref);
    return true;
  }
  if (name == "can" || name == "drop") {
    if (!ParsePacket(value, ref)) return false;
    (name == "can" ? plan.cancel : plan.drop) = ref;
    return true;
  }
  if (name == "byte") {
    const auto slash = value.find('/');
    // byte=PACKET/HEX also sets the byte value, with or without 0x. Without a slash only the
    // position is set, and the byte keeps whatever value it had.
    if (slash != std::string_view::npos) {
      std::string_view hex = value.substr(slash + 1);
      if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
      int byte = 0;
      if (!ParseInt(hex, byte, 0, 16) || byte > 0xFF) return false;
      plan.strayByte = static_cast<std::uint8_t>(byte);
    }
    if (!ParsePacket(value.substr(0, slash), ref)) return false;
    plan.stray = ref;
    return true;
  }
  if (name == "nnn") {
    int item = 0;
    if (!ParseInt(value, item, 1)) return false;
    plan.skipItems.push_back(item);
    return true;
  }
  if (name == "erase") {
    const auto slash = value.find('/');
    FaultPlan::Erase erase;
    // erase=ITEM/MS needs both parts; the item must be at least 1 and the milliseconds may be 0.
    if (slash == std::string_view::npos || !ParseInt(value.substr(0, slash), erase.item, 1) ||
        !ParseInt(value.substr(slash + 1), erase.ms, 0)) {
      return false;
    }
    plan.erases.push_back(erase);
    return true;
  }
  if (name == "end" && value == "never") {
    plan.endNeverAcknowledged = true;
    return true;
  }
  if (name == "slow") return ParseInt(value, plan.slowMs, 0);
  if (name == "late") return ParseInt(value, plan.lateMs, 0);
  if (name == "attempts") return ParseInt(value, plan.faultyAttempts, 1);
  // Any other name is looked up among the factory tests, and its value must be one of the answer
  // names such as pass or silent.
  for (const auto& test : kFactoryTests) {
    if (name != test.name) continue;
    for (const auto& row : kAnswerNames) {
      if (row.text == value) {
        plan.answers[static_cast<std::size_t>(test.id)] = row.answer;
        return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace

const char* TestAnswerName(TestAnswer answer) {
  for (const auto& row : kAnswerNames) {
    // row.text views a string literal, so data() gives a NUL-terminated string.
    if (row.answer == answer) return row.text.data();
  }
  return "?";
}

bool AddFaults(std::string_view faults, FaultPlan& plan, std::string& error) {
  while (!faults.empty()) {
    const auto comma = faults.find(',');
    const std::string_view one = faults.substr(0, comma);
    // A trailing comma leaves nothing and simply ends the loop, but an empty piece between two
    // commas has no = and fails.
    faults = comma == std::string_view::npos ? std::string_view{} : faults.substr(comma + 1);
    const auto eq = one.find('=');
    // Parsing stops at the first bad fault; the faults before it have already been applied to plan
    // and listed in given.
    if (eq == std::string_view::npos || !AddOne(one.substr(0, eq), one.substr(eq + 1), plan)) {
      error = "bad fault \"" + std::string(one) + "\" (see --help)";
      return false;
    }
    plan.given.emplace_back(one);
  }
  return true;
}

std::optional<FaultOption> SplitFaultOption(std::string_view option, std::string& error) {
  const auto colon = option.find(':');
  FaultOption result;
  if (colon != std::string_view::npos) {
    std::string_view target = option.substr(0, colon);
    result.faults = std::string(option.substr(colon + 1));
    if (const auto at = target.find('@'); at != std::string_view::npos) {
      // A round that does not parse empties target, so the option drops through to the error.
      if (!ParseInt(target.substr(at + 1), result.round, 1)) target = {};
      target = target.substr(0, at);
    }
    if (target == "all") {
      result.allBoards = true;
      return result;
    }
    // COM is matched in all upper or all lower case only; COM3@2:nak=5 gives com 3 and round 2.
    if ((target.starts_with("COM") || target.starts_with("com")) &&
        ParseInt(target.substr(3), result.com, 1)) {
      return result;
    }
  }
  error = "bad --fault \"" + std::string(option) + "\": expected COMn:FAULTS or all:FAULTS, either with @ROUND";
  return std::nullopt;
}

}  // namespace boardsim
