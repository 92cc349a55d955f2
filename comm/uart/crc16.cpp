#include "uart/Crc16.h"

#include <array>
#include <cstdint>

namespace {

using CrcTable = std::array<uint16_t, 256>;

// Most-significant-bit-first table of polynomial 0x1021: entry i is the CRC of byte i.
constexpr CrcTable MakeCrcTable() {
  CrcTable table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1;
    table[i] = static_cast<uint16_t>(r);
  }
  return table;
}

// Table k holds the CRC of byte i followed by k zero bytes, so that eight bytes are folded in
// with independent look-ups instead of a chain of eight: the packet CRC is the sender's main cost.
constexpr std::array<CrcTable, 8> MakeSliceTables() {
  std::array<CrcTable, 8> t{};
  t[0] = MakeCrcTable();
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}

constexpr std::array<CrcTable, 8> kSlices = MakeSliceTables();
constexpr const CrcTable& kCrcTable = kSlices[0];
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[2] == 0x2042);

}  // namespace

unsigned short crc16_ccitt(const char* buf, int len) {
  unsigned r = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(buf);
  for (; len >= 8; len -= 8, p += 8) {
    r = kSlices[7][p[0] ^ (r >> 8)] ^ kSlices[6][p[1] ^ (r & 0xFF)] ^ kSlices[5][p[2]] ^
        kSlices[4][p[3]] ^ kSlices[3][p[4]] ^ kSlices[2][p[5]] ^ kSlices[1][p[6]] ^
        kSlices[0][p[7]];
  }
  for (; len > 0; --len, ++p) r = ((r << 8) & 0xFFFF) ^ kCrcTable[((r >> 8) ^ *p) & 0xFF];
  return static_cast<unsigned short>(r);
}

int calcrc16_second(const char* ptr, int count) {
  unsigned r = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(ptr);
  for (int i = 0; i < count; ++i) {
    r ^= static_cast<unsigned>(p[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1;
  }
  return static_cast<int>(r & 0xFFFF);
}
