/*
 * Reads the [IDENTITY] section into an IdentityLayout, then writes each board's values into a copy
 * of the named item. ReadIdentityLayout takes the ITEM key as the file name, hands every other key
 * to ParseIdentityField, and rejects overlapping fields. CheckIdentityFits compares the fields
 * with the item's size. PatchIdentity validates each pool's value and places it, and the output
 * pointer is written only when every step succeeds.
 */
#include "package/IdentityLayout.h"

#include <algorithm>
#include <cstring>

#include "zemora/code_page.h"
#include "zemora/ini.h"

namespace {

// Trims only spaces and tabs; an all-blank text becomes empty.
std::wstring Trimmed(const std::wstring& text) {
  const auto first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return std::wstring();
  return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
}

// 0x... or decimal, up to 2^31: "" with *value set, else false.
bool ToOffset(const std::wstring& text, std::size_t* value) {
  // "0x" alone is not taken as hex; it then fails as a decimal on the 'x'.
  const bool hex = text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
  const std::wstring digits = hex ? text.substr(2) : text;
  // With at most ten digits the parse cannot overflow: ten hex digits need 40 bits, and ten
  // decimal digits stay below 10^10.
  if (digits.empty() || digits.size() > 10) return false;
  unsigned long long parsed = 0;
  for (wchar_t c : digits) {
    int digit = -1;
    if (c >= L'0' && c <= L'9') digit = c - L'0';
    if (hex && c >= L'a' && c <= L'f') digit = c - L'a' + 10;
    if (hex && c >= L'A' && c <= L'F') digit = c - L'A' + 10;
    if (digit < 0) return false;
    parsed = parsed * (hex ? 16u : 10u) + static_cast<unsigned>(digit);
  }
  // For example, "0x20" parses to 32, and "2147483648" is refused as one above 0x7FFFFFFF.
  if (parsed > 0x7FFFFFFFull) return false;
  *value = static_cast<std::size_t>(parsed);
  return true;
}

bool ValidPoolName(const std::wstring& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           c == L'_' || c == L'-';
  });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsItemKey(const std::wstring& key) {
  // Case-insensitive: only the key's letters are upper-cased, so "item" and "Item" both match
  // "ITEM".
  return key.size() == 4 && std::equal(key.begin(), key.end(), L"ITEM", [](wchar_t a, wchar_t b) {
           return (a >= L'a' && a <= L'z' ? a - L'a' + L'A' : a) == b;
         });
}

const std::wstring kPrefix = L"tarvikdebug.ini [IDENTITY] ";

}  // namespace

std::vector<std::string> IdentityLayout::Pools() const {
  std::vector<std::string> pools;
  // Pools come out in the order the fields were read, one per field.
  for (const IdentityField& field : fields) pools.push_back(field.pool);
  return pools;
}

std::wstring ParseIdentityField(const std::wstring& pool, const std::wstring& value,
                                IdentityField* field) {
  const std::wstring text = Trimmed(value);
  // The message quotes the value as written, before trimming.
  std::wstring problem = kPrefix + pool + L"=" + value +
                               L": expected an offset in the item (0x10) or, for text, an offset "
                               L"and its length (0x20:32)";
  // The pool name is checked before the value, so a bad name is reported even when the offset is
  // fine.
  if (!ValidPoolName(pool)) {
    return kPrefix + pool + L": a pool name has only letters, digits, '_' and '-'";
  }
  IdentityField parsed;
  parsed.pool = Zemora::Unicode_to_ANSI(pool);
  const auto colon = text.find(L':');
  // A colon makes the field text. Without one, length keeps its default of six bytes, which the
  // overlap check relies on.
  parsed.text = colon != std::wstring::npos;
  // With no colon, substr(0, npos) takes the whole text as the offset.
  if (!ToOffset(Trimmed(text.substr(0, colon)), &parsed.offset)) return problem;
  if (parsed.text) {
    // A text length must be between 1 and 4096 bytes.
    if (!ToOffset(Trimmed(text.substr(colon + 1)), &parsed.length) || parsed.length == 0 ||
        parsed.length > 4096) {
      return problem;
    }
  }
  *field = parsed;
  return std::wstring();
}

std::wstring ReadIdentityLayout(Zemora::ini& file, IdentityLayout* layout) {
  IdentityLayout read;
  // A repeated ITEM key overwrites the earlier one, so the last one read wins.
  for (const std::wstring& key : file.getKeys(kIdentitySection)) {
    std::wstring value;
    file.getString(kIdentitySection, key.c_str(), value);
    if (IsItemKey(key)) {
      const std::wstring item = Trimmed(value);
      // Only a bare file name is allowed: no path separators and neither "." nor "..".
      if (item.empty() || item.find_first_of(L"/\\") != std::wstring::npos || item == L"." ||
          item == L"..") {
        return kPrefix + key + L"=" + value + L": expected the file name of a package item "
                                                L"(config.bin)";
      }
      read.item = Zemora::Unicode_to_ANSI(item);
      continue;
    }
    IdentityField field;
    if (std::wstring problem = ParseIdentityField(key, value, &field); !problem.empty()) {
      return problem;
    }
    for (const IdentityField& other : read.fields) {
      // Fields are treated as half-open byte ranges. For example, wifimac=0x10 covers 16..21 and
      // sn=0x14:8 covers 20..27; since 20 < 22 and 16 < 28, they overlap.
      if (field.offset < other.offset + other.length && other.offset < field.offset + field.length) {
        return kPrefix + Zemora::ANSI_to_Unicode(other.pool) + L" and " + key +
               L" overlap in the item";
      }
    }
    read.fields.push_back(field);
  }
  // A section without keys passes both checks and yields an empty layout, so identity stays off.
  if (read.item.empty() && !read.fields.empty()) {
    return kPrefix + L"names pools but no ITEM to put them in";
  }
  if (!read.item.empty() && read.fields.empty()) {
    return kPrefix + L"ITEM=" + Zemora::ANSI_to_Unicode(read.item) + L" names no pool";
  }
  *layout = read;
  return std::wstring();
}

std::wstring CheckIdentityFits(const IdentityLayout& layout, std::uint64_t itemSize) {
  for (const IdentityField& field : layout.fields) {
    // For example, sn=0x20:32 in a 60-byte item gives 32 + 32 = 64 > 60, reported as bytes 32 to
    // 63.
    if (field.offset + field.length > itemSize) {
      return kPrefix + Zemora::ANSI_to_Unicode(field.pool) + L": bytes " +
             std::to_wstring(field.offset) + L" to " +
             std::to_wstring(field.offset + field.length - 1) + L" lie beyond " +
             Zemora::ANSI_to_Unicode(layout.item) + L" (" + std::to_wstring(itemSize) +
             L" bytes)";
    }
  }
  return std::wstring();
}

std::string PatchIdentity(const std::vector<char>& item, const IdentityLayout& layout,
                          const std::map<std::string, std::string>& values,
                          std::vector<char>* patched) {
  // Works on a copy. On any error, *patched is left untouched and the item is never changed.
  std::vector<char> out = item;
  for (const IdentityField& field : layout.fields) {
    const auto found = values.find(field.pool);
    // A missing value and an empty one are refused alike, which covers the empty text case.
    if (found == values.end() || found->second.empty()) return "no value of pool " + field.pool;
    const std::string& value = found->second;
    // Checked again against the bytes actually given, since CheckIdentityFits may have been run on
    // another size.
    if (field.offset + field.length > out.size()) {
      return "pool " + field.pool + ": its field lies beyond the item";
    }
    char* at = out.data() + field.offset;
    if (!field.text) {
      if (value.size() != 2 * kAddressBytes) {
        return "pool " + field.pool + ": value " + value + " is not twelve hexadecimal digits";
      }
      char bytes[kAddressBytes];
      for (std::size_t i = 0; i < kAddressBytes; ++i) {
        const int high = HexDigit(value[2 * i]);
        const int low = HexDigit(value[2 * i + 1]);
        if (high < 0 || low < 0) {
          return "pool " + field.pool + ": value " + value + " is not twelve hexadecimal digits";
        }
        // Each pair of hex digits forms one byte, the first digit in the high nibble; "A0" gives
        // 0xA0.
        bytes[i] = static_cast<char>(high << 4 | low);
      }
      const bool zeros = std::all_of(bytes, bytes + kAddressBytes, [](char b) { return b == 0; });
      const bool ones =
          std::all_of(bytes, bytes + kAddressBytes, [](char b) { return b == static_cast<char>(0xFF); });
      // A value whose bytes are all 0x00 or all 0xFF is refused as blank.
      if (zeros || ones) return "pool " + field.pool + ": value " + value + " is blank";
      std::memcpy(at, bytes, kAddressBytes);
      continue;
    }
    if (value.size() > field.length) {
      return "pool " + field.pool + ": value " + value + " is longer than its field of " +
             std::to_string(field.length) + " bytes";
    }
    // Only printable ASCII from 0x20 to 0x7E is accepted; any byte of a UTF-8 sequence fails.
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (!printable) return "pool " + field.pool + ": value " + value + " is not printable text";
    // Clears the whole field first, so a shorter value leaves no trace of the old bytes.
    std::memset(at, 0, field.length);
    std::copy(value.begin(), value.end(), at);  // zero-padded, no terminator when it fills
  }
  *patched = std::move(out);
  return std::string();
}
