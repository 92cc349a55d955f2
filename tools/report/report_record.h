#pragma once
// One line of a station's results file, reduced to what the line report counts. Two kinds are
// known: a board's burn (no "kind" field) and a board's factory test ("kind": "factory-test");
// fields the report does not use are skipped unread, unknown fields and classes are kept as
// they come.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ReportRecord {
  // Removal: a board of the continuous mode left its socket ("kind": "board-removed"); its burn
  // has a record of its own, so it is no board and needs no "result".
  enum class Kind { Burn, FactoryTest, Removal, Other };
  Kind kind = Kind::Burn;
  std::string kindName;      // as written, for records of another kind
  int64_t timeMs = 0;        // milliseconds since 1970-01-01 UTC
  std::string station;       // "" in records written before stations were named
  int com = 0;
  std::string result;        // burn: ok, failed, stopped, not-burned; test: ok, failed, not-tested
  std::string failureClass;  // "" when none
  double durationSeconds = 0;
  bool hasDuration = false;
  // "identity": {"wifimac": "...", "btsn": "...", "sn": "..."} of a board, in the order written;
  // "label": the board's scanned label. Empty when the record has none.
  std::vector<std::pair<std::string, std::string>> identity;
  std::string label;
};

// The longest burn a record may state; a longer, negative or non-finite "duration_s" is no
// burn of this world, and its line is malformed.
inline constexpr double kLongestDurationSeconds = 7 * 24 * 3600;

// Parses one line. False with a short reason in *error when it is not a JSON object with a
// valid "time", an integer "com" and a "result" text, or its "duration_s" is impossible.
bool ParseReportRecord(std::string_view line, ReportRecord& record, std::string* error);

// "YYYY-MM-DD", "YYYY-MM-DDThh:mm", "YYYY-MM-DDThh:mm:ss" with optional fraction, 'T' or a blank
// between date and time, and an optional zone "Z" or "+hh:mm"/"-hh:mm" (none means UTC, hours up
// to 23, minutes up to 59). Milliseconds since 1970-01-01 UTC, or nothing when the text is not
// such a time or names a day its month does not have (2026-02-31).
std::optional<int64_t> ParseUtcTime(std::string_view text);
// "YYYY-MM-DDThh:mm:ssZ" (UTC) of a time in milliseconds; the fraction is dropped.
std::string FormatUtcTime(int64_t timeMs);
