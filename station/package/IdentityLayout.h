#pragma once
// Where a board's own identity goes: [IDENTITY] of tarvikdebug.ini names the package item that
// carries it (ITEM=config.bin) and, per ledger pool, the place of its value in that item:
//   wifimac=0x10     six bytes: the value's twelve hexadecimal digits as bytes
//   sn=0x20:32       text: the value's characters, padded with NUL to the length
// The item file on disk is never changed; each board is sent a copy with its values in place.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Zemora {
class ini;
}

inline constexpr const wchar_t* kIdentitySection = L"IDENTITY";
inline constexpr std::size_t kAddressBytes = 6;

struct IdentityField {
  std::string pool;          // the ledger pool, as the key is written
  std::size_t offset = 0;    // in the item
  std::size_t length = kAddressBytes;
  bool text = false;         // text padded with NUL; else six bytes from twelve hex digits
  bool operator==(const IdentityField&) const = default;
};

struct IdentityLayout {
  std::string item;  // file name of the item ("config.bin"); empty: no identity is handed out
  std::vector<IdentityField> fields;
  bool On() const { return !item.empty(); }
  std::vector<std::string> Pools() const;
  bool operator==(const IdentityLayout&) const = default;
};

// Reads [IDENTITY] of the file. "" with *layout set (empty when the section has no keys), or a
// text naming the entry that cannot be used: a malformed offset or length, overlapping fields, an
// ITEM that is not a file name, fields without ITEM or ITEM without fields.
std::wstring ReadIdentityLayout(Zemora::ini& file, IdentityLayout* layout);
// One pool's entry ("0x10", "0x20:32"); "" with *field set, else the problem.
std::wstring ParseIdentityField(const std::wstring& pool, const std::wstring& value,
                                IdentityField* field);

// "" when every field lies inside an item of itemSize bytes, else which one does not.
std::wstring CheckIdentityFits(const IdentityLayout& layout, std::uint64_t itemSize);

// A copy of the item with each pool's value in its field (values by pool); "" with *patched set,
// else why a value cannot go there (missing, not twelve hex digits, all 0x00 or 0xFF, text too
// long, empty or not printable). Bytes of the item outside the fields stay as they are.
std::string PatchIdentity(const std::vector<char>& item, const IdentityLayout& layout,
                          const std::map<std::string, std::string>& values,
                          std::vector<char>* patched);
