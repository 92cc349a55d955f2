/*
 * Computes the CRC-16/XMODEM checksum (polynomial 0x1021, initial value 0, no reflection and no
 * final XOR) one byte at a time, using a lookup table built at compile time.
 */
#include "board_sim/crc16.h"

#include <array>

namespace boardsim {
namespace {

constexpr std::array<std::uint16_t, 256> MakeTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000u) ? (r << 1) ^ 0x1021u : r << 1;
    table[i] = static_cast<std::uint16_t>(r);
  }
  return table;
}

constexpr auto kTable = MakeTable();
static_assert(kTable[1] == 0x1021 && kTable[2] == 0x2042);

}  // namespace

std::uint16_t Crc16Xmodem(std::span<const std::uint8_t> data) {
  std::uint16_t r = 0;
  for (std::uint8_t b : data) {
    // The register's top byte combined with the input byte picks the table entry, and the register
    // then shifts left by eight.
    r = static_cast<std::uint16_t>((r << 8) ^ kTable[((r >> 8) ^ b) & 0xFFu]);
  }
  return r;
}

}  // namespace boardsim
