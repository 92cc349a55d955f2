#pragma once
// The board's own packet check, kept apart from the station's so that each can catch the other.
#include <cstdint>
#include <span>

namespace boardsim {

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
std::uint16_t Crc16Xmodem(std::span<const std::uint8_t> data);

}  // namespace boardsim
