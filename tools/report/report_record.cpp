/*
 * Turns one line of a results file into a ReportRecord and converts times between text and
 * milliseconds since the epoch. ParseReportRecord resets the record and streams the line through
 * nlohmann::json's SAX parser into RecordFields. RecordFields writes recognised top-level values
 * straight into the record while tracking nesting depth, so nothing nested except the identity
 * pairs is kept. ParseReportRecord then checks the required fields, the time text and the duration
 * range before choosing the record's Kind. ParseUtcTime validates text with Digits, Expect and
 * DaysInMonth and counts days with DaysFromCivil, and FormatUtcTime runs the inverse day count.
 */
#include "report_record.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day ends the year; for the epoch's own day the sum
  // reaches 719468 and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // doy counts days from March 1; January (m + 9 = 10) starts at (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int DaysInMonth(int year, int month) {
  // Month must be 1..12; ParseUtcTime checks that before calling.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at text[pos].
bool Digits(std::string_view text, size_t& pos, size_t count, int& value) {
  // pos moves only on success, and callers ask for at most four digits, which keeps value in int
  // range.
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Keeps the top-level fields the report needs and skips everything nested, without building
// the document: a results file of a long shift has millions of lines.
class RecordFields : public nlohmann::json_sax<Json> {
 public:
  // The top-level key whose value comes next, or None.
  enum class Field { None, Time, Station, Com, Kind, Result, FailureClass, Duration, Identity, Label };

  // The time is kept as text and parsed only after the whole line has been read.
  std::string time;
  bool hasTime = false;
  bool hasCom = false;
  bool hasResult = false;
  bool isObject = false;
  ReportRecord& record;
  std::string error;

  explicit RecordFields(ReportRecord& r) : record(r) {}

  // Every value callback ends in Value, so m_field applies only to the value directly after its
  // key.
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t v) override { return Integer(v); }
  // Unsigned values above INT32_MAX are passed over as though absent, so such a com ends in "no
  // integer com".
  bool number_unsigned(number_unsigned_t v) override {
    return v > static_cast<number_unsigned_t>(INT32_MAX) ? Value() : Integer(static_cast<int64_t>(v));
  }
  // A float com is not kept, so 3.0 fails as "no integer com"; only duration accepts a float.
  bool number_float(number_float_t v, const string_t&) override {
    if (Top() && m_field == Field::Duration) {
      record.durationSeconds = v;
      record.hasDuration = true;
    }
    return Value();
  }
  bool string(string_t& v) override {
    // Inside identity each string value pairs with the key seen just before it, in written order;
    // non-string values there are dropped.
    if (InIdentity()) {
      record.identity.emplace_back(std::move(m_identityKey), std::move(v));
      m_identityKey.clear();
      return Value();
    }
    if (Top()) {
      switch (m_field) {
        case Field::Time:
          time = std::move(v);
          hasTime = true;
          break;
        case Field::Station: record.station = std::move(v); break;
        case Field::Kind: record.kindName = std::move(v); break;
        case Field::Result:
          record.result = std::move(v);
          hasResult = true;
          break;
        case Field::FailureClass: record.failureClass = std::move(v); break;
        case Field::Label: record.label = std::move(v); break;
        default: break;
      }
    }
    return Value();
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    // isObject is only set for the outermost value, so an array or scalar line fails as "not a
    // JSON object".
    if (m_depth == 0) isObject = true;
    // The identity depth is set before Open raises the depth, so it equals the depth of the
    // identity object's own keys; an identity array sets nothing.
    if (Top() && m_field == Field::Identity) m_identityDepth = m_depth + 1;
    return Open();
  }
  bool key(string_t& name) override {
    m_field = Field::None;
    if (InIdentity()) {
      m_identityKey = std::move(name);
      return true;
    }
    // Keys below the top level select no field, so a nested "time" is ignored.
    if (m_depth != 1) return true;
    static const std::pair<const char*, Field> kFields[] = {
        {"time", Field::Time},     {"station", Field::Station},
        {"com", Field::Com},       {"kind", Field::Kind},
        {"result", Field::Result}, {"failure_class", Field::FailureClass},
        {"duration_s", Field::Duration}, {"identity", Field::Identity},
        {"label", Field::Label}};
    for (const auto& [fieldName, field] : kFields) {
      if (name == fieldName) m_field = field;
    }
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // Returning false stops the parse, and the byte position goes into the reason.
    error = "not valid JSON (at byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  bool Top() const { return m_depth == 1; }
  bool InIdentity() const { return m_identityDepth != 0 && m_depth == m_identityDepth; }
  bool Integer(int64_t v) {
    if (Top() && m_field == Field::Com && v >= INT32_MIN && v <= INT32_MAX) {
      record.com = static_cast<int>(v);
      hasCom = true;
    } else if (Top() && m_field == Field::Duration) {
      record.durationSeconds = static_cast<double>(v);
      record.hasDuration = true;
    }
    return Value();
  }
  bool Value() {
    m_field = Field::None;
    return true;
  }
  bool Open() {
    ++m_depth;
    m_field = Field::None;
    return true;
  }
  bool Close() {
    // Closing the identity object clears the marker; closing anything nested inside it leaves the
    // marker set.
    if (m_depth == m_identityDepth) m_identityDepth = 0;
    --m_depth;
    m_field = Field::None;
    return true;
  }

  int m_depth = 0;
  Field m_field = Field::None;
  int m_identityDepth = 0;  // depth inside the "identity" object, 0 outside it
  std::string m_identityKey;
};

}  // namespace

bool ParseReportRecord(std::string_view line, ReportRecord& record, std::string* error) {
  // Cleared first so a reused record keeps nothing from an earlier line.
  record = ReportRecord{};
  RecordFields fields(record);
  const auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  if (!Json::sax_parse(line.begin(), line.end(), &fields)) {
    // The generic reason covers a failure that left no message in the handler.
    return fail(fields.error.empty() ? "not valid JSON" : fields.error);
  }
  // Checks run in this order, so the first missing piece names the reason.
  if (!fields.isObject) return fail("not a JSON object");
  if (!fields.hasTime) return fail("no \"time\" text");
  const std::optional<int64_t> time = ParseUtcTime(fields.time);
  if (!time) return fail("bad \"time\" \"" + fields.time + "\"");
  if (!fields.hasCom) return fail("no integer \"com\"");
  const bool removal = record.kindName == "board-removed";
  // A removal record may omit result.
  if (!fields.hasResult && !removal) return fail("no \"result\" text");
  // The range is negated so that any value outside 0..kLongestDurationSeconds fails, NaN included.
  if (record.hasDuration &&
      !(record.durationSeconds >= 0 && record.durationSeconds <= kLongestDurationSeconds)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", record.durationSeconds);
    return fail(std::string("impossible \"duration_s\" ") + text);
  }
  record.timeMs = *time;
  // No kind means a burn; an unknown kind keeps its name in kindName and becomes Other.
  if (record.kindName.empty()) {
    record.kind = ReportRecord::Kind::Burn;
  } else if (record.kindName == "factory-test") {
    record.kind = ReportRecord::Kind::FactoryTest;
  } else if (removal) {
    record.kind = ReportRecord::Kind::Removal;
  } else {
    record.kind = ReportRecord::Kind::Other;
  }
  return true;
}

std::optional<int64_t> ParseUtcTime(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  // Month is range-checked first because DaysInMonth indexes its table with it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  // Without a time part the value is midnight.
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
    ++pos;
    if (!Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute)) {
      return std::nullopt;
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!Digits(text, pos, 2, second)) return std::nullopt;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // Fraction digits weigh 100, 10 and 1 ms, and from the fourth on scale is 0; ".5" gives
        // 500 and ".123456" gives 123.
        int scale = 100;
        const size_t first = pos;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
          millis += (text[pos] - '0') * scale;
          scale /= 10;
        }
        if (pos == first) return std::nullopt;
      }
    }
  }
  // Second 60 is accepted and simply counts into the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int offsetMinutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    int zoneHours = 0, zoneMinutes = 0;
    if (!Digits(text, pos, 2, zoneHours)) return std::nullopt;
    // The colon in the zone is optional, so +0200 equals +02:00.
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (!Digits(text, pos, 2, zoneMinutes)) return std::nullopt;
    if (zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
    offsetMinutes = sign * (zoneHours * 60 + zoneMinutes);
  }
  // Any character left after the zone rejects the text.
  if (pos != text.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted: 10:00+02:00 is 08:00 UTC.
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return seconds * 1000 + millis;
}

std::string FormatUtcTime(int64_t timeMs) {
  // Floor division keeps negative times on the earlier second and day: −1 ms gives second −1, day
  // −1 and 23:59:59.
  int64_t seconds = timeMs >= 0 ? timeMs / 1000 : (timeMs - 999) / 1000;
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t secondOfDay = seconds - days * 86400;
  // Civil date from days since 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Months come out March-based and are mapped back to 1..12; January and February belong to the
  // following year, so the year below is raised for them.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
  return text;
}
