#include "uart/Crc16.h"

#include <array>
#include <cstdint>

namespace {

// Most-significant-bit-first table of polynomial 0x1021: entry i is the CRC of byte i.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1;
    table[i] = static_cast<uint16_t>(r);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[2] == 0x2042);

}  // namespace

unsigned short crc16_ccitt(const char* buf, int len) {
  uint16_t r = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(buf);
  for (int i = 0; i < len; ++i) {
    r = static_cast<uint16_t>((r << 8) ^ kCrcTable[((r >> 8) ^ p[i]) & 0xFF]);
  }
  return r;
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
