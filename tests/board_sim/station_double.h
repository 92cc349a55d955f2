#pragma once
// The station's side of a burn, written for these tests alone: its own CRC, packets and headers,
// so that the simulated board is checked against an independent sender.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace boardsim_test {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t BitwiseCrc16(std::span<const std::uint8_t> data);

// One XMODEM packet: STX for 1024-byte payloads, SOH for 128; the payload is padded with 0x1A.
Bytes Packet(std::uint8_t block, std::span<const std::uint8_t> payload, std::size_t size = 1024);
// The packets of a whole item, blocks 1, 2, ...
std::vector<Bytes> ItemPackets(std::span<const std::uint8_t> data, std::size_t size = 1024);

struct Entry {
  std::uint32_t index = 0;
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  std::uint32_t reserved = 0;
};

Bytes LegacyHeader(std::uint32_t rate, const std::vector<Entry>& entries);
Bytes PartitionHeader(std::uint32_t rate, const std::vector<Entry>& entries);
Bytes DigestHeader(std::uint32_t rate, std::uint32_t flags, const std::vector<Entry>& entries,
                   const std::vector<Bytes>& digestFiles);
Bytes FactoryHeader(std::uint32_t rate);

// Seeded pseudo-random contents.
Bytes RandomBytes(std::size_t size, std::uint32_t seed);
std::string Md5(std::span<const std::uint8_t> data);

// One item of a burn as the tests send it.
struct Item {
  std::string file;
  Bytes data;
};

// A legacy burn: boot.bin, head.bin and the entries spl, app, config with seeded contents.
struct Burn {
  std::uint32_t rate = 0;
  std::vector<Item> items;
};
Burn LegacyBurn(std::uint32_t rate, std::uint32_t seed);

}  // namespace boardsim_test
