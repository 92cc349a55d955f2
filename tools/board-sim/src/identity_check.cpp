/*
 * Parses a list of identity fields and reads those fields out of a received item.
 * ParseIdentityFields turns comma-separated NAME@OFFSET or NAME@OFFSET:LENGTH entries into
 * IdentityFields, refusing repeated names and overlapping byte ranges. ReadIdentity renders each
 * field either as uppercase hex or as NUL-padded text, and reports blank or malformed fields as
 * problems instead of values. InIdentityField tells a byte-by-byte comparison which offsets fall
 * inside some field.
 */
#include "board_sim/identity_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace boardsim {
namespace {

bool ToSize(const std::string& text, std::size_t& value) {
  // A 0x or 0X prefix selects hex only when at least one digit follows it; "0x" on its own is read
  // as decimal and fails at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, hex ? 16 : 10);
  return !text.empty() && ec == std::errc() && ptr == last && first != last;
}

bool ValidName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

}  // namespace

std::optional<std::vector<IdentityField>> ParseIdentityFields(const std::string& text,
                                                              std::string& why) {
  std::vector<IdentityField> fields;
  std::size_t start = 0;
  // Uses <= so that empty text or a trailing comma yields one final empty entry, which fails for
  // lacking @; "" is refused rather than giving no fields.
  while (start <= text.size()) {
    // find returns npos after the last comma, and min turns that into the end, so the final entry
    // runs to the end of the text.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string entry = text.substr(start, comma - start);
    start = comma + 1;
    const std::size_t at = entry.find('@');
    IdentityField field;
    field.name = entry.substr(0, at);
    if (at == std::string::npos || !ValidName(field.name)) {
      why = "bad identity field \"" + entry + "\": expected NAME@OFFSET or NAME@OFFSET:LENGTH";
      return std::nullopt;
    }
    const std::string place = entry.substr(at + 1);
    const std::size_t colon = place.find(':');
    field.text = colon != std::string::npos;
    if (!ToSize(place.substr(0, colon), field.offset) ||
        (field.text && (!ToSize(place.substr(colon + 1), field.length) || field.length == 0)) ||
        field.offset > (std::size_t{1} << 32)) {
      why = "bad identity field \"" + entry + "\": expected NAME@OFFSET or NAME@OFFSET:LENGTH";
      return std::nullopt;
    }
    for (const IdentityField& other : fields) {
      if (other.name == field.name) {
        why = "identity field " + field.name + " is named twice";
        return std::nullopt;
      }
      // The ranges are half-open and overlap when each one starts before the other ends; 8:4 and
      // 11:2 overlap, while 8:4 and 12:2 do not.
      if (field.offset < other.offset + other.length && other.offset < field.offset + field.length) {
        why = "identity fields " + other.name + " and " + field.name + " overlap";
        return std::nullopt;
      }
    }
    fields.push_back(field);
  }
  return fields;
}

std::vector<std::pair<std::string, std::string>> ReadIdentity(
    std::span<const std::uint8_t> item, const std::vector<IdentityField>& fields,
    std::vector<std::string>& problems) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const IdentityField& field : fields) {
    // A field reaching past the item is reported and skipped, so the result may hold fewer pairs
    // than there are fields.
    if (field.offset + field.length > item.size()) {
      problems.push_back("identity field " + field.name + " lies beyond the item's " +
                         std::to_string(item.size()) + " bytes");
      continue;
    }
    const auto bytes = item.subspan(field.offset, field.length);
    if (!field.text) {
      const bool zeros = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
      const bool ones = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0xFF; });
      // A hex field whose bytes are all 0x00 or all 0xFF counts as blank and gives no value.
      if (zeros || ones) {
        problems.push_back("identity field " + field.name + " is blank (all " +
                           (zeros ? "0x00" : "0xFF") + ")");
        continue;
      }
      static constexpr char kDigits[] = "0123456789ABCDEF";
      std::string hex;
      for (std::uint8_t b : bytes) {
        // Each byte becomes two uppercase digits, high nibble first, so 0x1F gives "1F".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
      }
      values.emplace_back(field.name, hex);
      continue;
    }
    // The text ends at the first NUL, and every byte after it must also be NUL. A field that fills
    // its whole length with no NUL is accepted, provided it is non-empty and all printable ASCII
    // 0x20..0x7E.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    const std::string value(bytes.begin(), end);
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    const bool padded = std::all_of(end, bytes.end(), [](std::uint8_t b) { return b == 0; });
    if (value.empty() || !printable || !padded) {
      problems.push_back("identity field " + field.name + " is not printable text padded with NUL" +
                         (value.empty() ? " (empty)" : ""));
      continue;
    }
    values.emplace_back(field.name, value);
  }
  return values;
}

bool InIdentityField(const std::vector<IdentityField>& fields, std::size_t at) {
  return std::any_of(fields.begin(), fields.end(), [at](const IdentityField& f) {
    // Half-open range: offset + length itself lies outside the field.
    return at >= f.offset && at < f.offset + f.length;
  });
}

}  // namespace boardsim
