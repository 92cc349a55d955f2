#pragma once
// What a board learns from the burn header (head.bin): the rate for the rest of the session and
// which items follow, with the names the station gives them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace boardsim {

constexpr std::size_t kHeadSize = 1024;

enum class HeadLayout { Legacy, Partition, PartitionDigest, Factory };

// How the board reads a header: guess the layout from the bytes, or insist on one.
enum class LayoutChoice { Auto, Legacy, Partition, PartitionDigest, Factory };

const char* LayoutName(HeadLayout layout);
// "auto", "legacy", "partition", "digest", "factory".
std::optional<LayoutChoice> ParseLayoutChoice(std::string_view text);

struct HeadEntry {
  std::uint32_t index = 0;
  std::uint32_t start = 0;     // partition layouts only
  std::uint32_t size = 0;      // legacy: the item's size; partition layouts: the partition's size
  std::uint32_t reserved = 0;  // partition layouts only
};

using DigestBlock = std::array<std::uint8_t, 32>;

struct BurnHeader {
  HeadLayout layout = HeadLayout::Legacy;
  std::uint32_t rate = 0;
  std::uint32_t count = 0;
  std::uint32_t flags = 0;  // digest layout only
  std::vector<HeadEntry> entries;
  std::array<DigestBlock, 4> digests{};  // digest layout only: app, dsp, module, pcm
};

// Decodes a received header. Auto tries factory, the two partition layouts, then legacy, and takes
// the first whose entries are well formed (indexes rising, nothing but zeros after them).
// On failure returns nothing and says why.
std::optional<BurnHeader> DecodeBurnHeader(std::span<const std::uint8_t> bytes, LayoutChoice choice,
                                           std::string& why);

struct ItemName {
  std::string file;
  std::string key;
};

// Items sent before the header's entries: position 1 is the first boot stage, 2 the header.
ItemName LeadingItemName(int position, bool factory);
// The item that an entry of the header stands for; nothing when the index names no item.
std::optional<ItemName> EntryItemName(HeadLayout layout, std::uint32_t index);
// Factory layout: the one item after the header.
ItemName FactoryAppItemName();
// Digest layout: which digest block (0..3) checks the item of this entry index; -1 for none.
int DigestBlockForIndex(std::uint32_t index);

}  // namespace boardsim
