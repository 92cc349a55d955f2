#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace boardsim {

// MD5 of a block as 32 lower-case hexadecimal characters.
std::string Md5Hex(std::span<const std::uint8_t> data);

}  // namespace boardsim
