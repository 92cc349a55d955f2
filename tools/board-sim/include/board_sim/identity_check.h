#pragma once
// The identity a station writes into one item per board (a Wi-Fi MAC, a Bluetooth serial, a
// serial number): where each value lies, and what the board finds there.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

struct IdentityField {
  std::string name;         // "wifimac"
  std::size_t offset = 0;   // in the item
  std::size_t length = 6;   // 6 bytes for an address or serial; the text's room for text
  bool text = false;        // printable text padded with NUL; else six bytes
};

// "wifimac@0x10,btsn@0x16,sn@0x20:32": a name, "@", an offset (0x... or decimal) and, for
// text, ":" and its length. nullopt with why on a malformed list, a repeated name or fields that
// overlap.
std::optional<std::vector<IdentityField>> ParseIdentityFields(const std::string& text,
                                                              std::string& why);

// The values the item holds, in the fields' order: an address as its 12 hex digits (upper case),
// text without its padding. Each field must lie inside the item and have its form (six bytes not
// all 0x00 or all 0xFF; printable text followed by nothing but NUL); every field that does not
// is listed in problems, and its value is left out.
std::vector<std::pair<std::string, std::string>> ReadIdentity(
    std::span<const std::uint8_t> item, const std::vector<IdentityField>& fields,
    std::vector<std::string>& problems);

// Whether byte `at` of the item lies in one of the fields.
bool InIdentityField(const std::vector<IdentityField>& fields, std::size_t at);

}  // namespace boardsim
