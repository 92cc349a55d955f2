#pragma once
// The burn header head.bin (always 1024 bytes, little-endian) in its four layouts, and the
// partition table it copies from. Pure: bytes in, bytes out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr size_t kHeadSize = 1024;
inline constexpr size_t kPartitionEntrySize = 16;
inline constexpr size_t kPartitionEntryCount = 8;
inline constexpr size_t kPartitionTableSize = kPartitionEntrySize * kPartitionEntryCount;
inline constexpr size_t kLegacyEntrySize = 5;
inline constexpr size_t kDigestBlockSize = 32;
inline constexpr size_t kDigestBlockCount = 4;
inline constexpr uint32_t kFlagFullErase = 1u << 0;
inline constexpr uint32_t kFlagNoMd5Check = 1u << 1;

using HeadBytes = std::array<uint8_t, kHeadSize>;
using PartitionTable = std::array<uint8_t, kPartitionTableSize>;

enum class HeadLayout { Factory, Legacy, Partition, PartitionDigest };

struct PartitionEntry {
  uint32_t index = 0;
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t reserved = 0;  // copied unchanged
};
PartitionEntry PartitionEntryAt(const PartitionTable& table, size_t n);

uint32_t ReadLe32(const uint8_t* bytes);
void WriteLe32(uint8_t* bytes, uint32_t value);

// A decoded head.bin.
struct DecodedHead {
  HeadLayout layout = HeadLayout::Legacy;
  uint32_t highRate = 0;
  uint32_t count = 0;  // entry count (1 in the factory layout)
  uint32_t flags = 0;  // digest layout only
  struct LegacyEntry {
    uint8_t index;
    uint32_t size;
  };
  std::vector<LegacyEntry> legacyEntries;
  std::vector<PartitionEntry> partitionEntries;
  std::vector<std::array<uint8_t, kDigestBlockSize>> digests;
};

// Decodes `bytes` as the given layout; nullopt when they cannot be that layout (too short, the
// entries overrun the header).
std::optional<DecodedHead> DecodeHead(const std::vector<uint8_t>& bytes, HeadLayout layout);
// Guesses the layout: a layout fits when its fields are plausible (indexes 0..7, known flag bits)
// and every byte after its end is zero; the most specific fitting layout wins.
std::optional<DecodedHead> DecodeHeadAnyLayout(const std::vector<uint8_t>& bytes);
const char* HeadLayoutName(HeadLayout layout);
