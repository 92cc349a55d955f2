/*
 * Decodes the fixed-size burn header into a BurnHeader and names the items that follow it.
 * DecodeBurnHeader checks the size and a nonzero rate word. It then tries the layout the caller
 * chose, or under Auto tries factory, both partition readings and finally legacy. Each Try
 * function reads little-endian words, refuses entry counts larger than its file table, requires
 * strictly rising entry indexes and requires every byte after the parsed part to be zero. These
 * checks are what let Auto tell the layouts apart, and the naming functions map entry indexes to
 * files through the same tables.
 */
#include "board_sim/burn_header.h"

#include <algorithm>
#include <cstring>

namespace boardsim {
namespace {

struct LayoutNameRow {
  std::string_view text;
  LayoutChoice choice;
};
// Words accepted by ParseLayoutChoice, matched exactly and case-sensitively.
constexpr LayoutNameRow kLayoutNames[] = {
    {"auto", LayoutChoice::Auto},
    {"legacy", LayoutChoice::Legacy},
    {"partition", LayoutChoice::Partition},
    {"digest", LayoutChoice::PartitionDigest},
    {"factory", LayoutChoice::Factory},
};

// Files after the header, by entry index.
constexpr const char* kLegacyFiles[] = {"spl", "app", "dsp", "module", "pcm", "config"};
// Looked up by entry index, so the order of this table fixes which file each index names.
constexpr const char* kPartitionFiles[] = {"spl", "config", "ota", "partition",
                                           "app", "dsp",    "module", "pcm"};
// From this index on (app in the table), partition entries use digest file names in the digest
// layout and own the digest blocks numbered from zero.
constexpr std::uint32_t kFirstDigestIndex = 4;

// Reads four bytes at offset with no bounds check, so offset + 4 must lie within b.
std::uint32_t Word(std::span<const std::uint8_t> b, std::size_t offset) {
  return std::uint32_t{b[offset]} | std::uint32_t{b[offset + 1]} << 8 |
         std::uint32_t{b[offset + 2]} << 16 | std::uint32_t{b[offset + 3]} << 24;
}

// An offset past the end is clamped to the end, so an empty tail counts as all zero.
bool ZeroFrom(std::span<const std::uint8_t> b, std::size_t offset) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(std::min(offset, b.size())), b.end(),
                     [](std::uint8_t v) { return v == 0; });
}

// Every index must be below limit and greater than the one before it; indexes 0, 2, 5 pass, while
// 0, 2, 2 fail. On failure why names the first entry that breaks the rule.
bool Rising(const std::vector<HeadEntry>& entries, std::uint32_t limit, std::string& why) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].index >= limit) {
      why = "entry " + std::to_string(i) + " has index " + std::to_string(entries[i].index) +
            ", beyond the item table";
      return false;
    }
    if (i > 0 && entries[i].index <= entries[i - 1].index) {
      why = "entry indexes do not rise (entry " + std::to_string(i) + ")";
      return false;
    }
  }
  return true;
}

std::optional<BurnHeader> TryFactory(std::span<const std::uint8_t> b, std::string& why) {
  // The factory layout needs word 1 to be exactly 1 and every byte from offset 8 to be zero. It
  // yields a count of 1 and no entries.
  if (Word(b, 4) != 1 || !ZeroFrom(b, 8)) {
    why = "not the factory layout (word 1 must be 1 and the rest zero)";
    return std::nullopt;
  }
  BurnHeader h;
  h.layout = HeadLayout::Factory;
  h.count = 1;
  return h;
}

std::optional<BurnHeader> TryLegacy(std::span<const std::uint8_t> b, std::string& why) {
  BurnHeader h;
  h.layout = HeadLayout::Legacy;
  h.count = Word(b, 4);
  // Counts larger than the table are refused before any entry is read, which keeps the reads
  // within 8 + 6·5 = 38 bytes.
  if (h.count > std::size(kLegacyFiles)) {
    why = "legacy entry count " + std::to_string(h.count) + " is too large";
    return std::nullopt;
  }
  std::size_t at = 8;
  // Legacy entries are packed five bytes each: an index byte followed by a size word.
  for (std::uint32_t i = 0; i < h.count; ++i, at += 5) {
    HeadEntry e;
    e.index = b[at];
    e.size = Word(b, at + 1);
    h.entries.push_back(e);
  }
  if (!Rising(h.entries, std::size(kLegacyFiles), why)) return std::nullopt;
  if (!ZeroFrom(b, at)) {
    why = "bytes after the legacy entries are not zero";
    return std::nullopt;
  }
  return h;
}

std::optional<BurnHeader> TryPartition(std::span<const std::uint8_t> b, bool withDigests,
                                       std::string& why) {
  BurnHeader h;
  h.layout = withDigests ? HeadLayout::PartitionDigest : HeadLayout::Partition;
  h.count = Word(b, 4);
  if (h.count > std::size(kPartitionFiles)) {
    why = "partition entry count " + std::to_string(h.count) + " is too large";
    return std::nullopt;
  }
  std::size_t at = 8;
  if (withDigests) {
    h.flags = Word(b, 8);
    // Only the low two bits may be set; 0x4 is refused.
    if (h.flags & ~3u) {
      why = "flags word has unknown bits set";
      return std::nullopt;
    }
    at = 12;
  }
  // Each partition entry is 16 bytes, read as four words in HeadEntry's member order.
  for (std::uint32_t i = 0; i < h.count; ++i, at += 16) {
    h.entries.push_back({Word(b, at), Word(b, at + 4), Word(b, at + 8), Word(b, at + 12)});
  }
  if (!Rising(h.entries, std::size(kPartitionFiles), why)) return std::nullopt;
  if (withDigests) {
    // The four digest blocks follow the entry table directly, wherever it ends, and the zero check
    // then starts after them.
    for (auto& block : h.digests) {
      std::memcpy(block.data(), b.data() + at, block.size());
      at += block.size();
    }
  }
  if (!ZeroFrom(b, at)) {
    why = "bytes after the partition entries are not zero";
    return std::nullopt;
  }
  return h;
}

bool AllZero(const std::array<DigestBlock, 4>& blocks) {
  return std::all_of(blocks.begin(), blocks.end(), [](const DigestBlock& d) {
    return std::all_of(d.begin(), d.end(), [](std::uint8_t v) { return v == 0; });
  });
}

}  // namespace

const char* LayoutName(HeadLayout layout) {
  switch (layout) {
    case HeadLayout::Legacy: return "legacy";
    case HeadLayout::Partition: return "partition";
    case HeadLayout::PartitionDigest: return "digest";
    case HeadLayout::Factory: return "factory";
  }
  return "?";
}

std::optional<LayoutChoice> ParseLayoutChoice(std::string_view text) {
  for (const auto& row : kLayoutNames) {
    if (row.text == text) return row.choice;
  }
  return std::nullopt;
}

std::optional<BurnHeader> DecodeBurnHeader(std::span<const std::uint8_t> bytes, LayoutChoice choice,
                                           std::string& why) {
  if (bytes.size() != kHeadSize) {
    why = "header is " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(kHeadSize);
    return std::nullopt;
  }
  // Word 0 is the rate. Zero is refused for every layout, and the rate is copied into the result
  // only once a layout has decoded.
  if (Word(bytes, 0) == 0) {
    why = "header rate word is 0";
    return std::nullopt;
  }
  std::optional<BurnHeader> h;
  switch (choice) {
    case LayoutChoice::Factory: h = TryFactory(bytes, why); break;
    case LayoutChoice::Legacy: h = TryLegacy(bytes, why); break;
    case LayoutChoice::Partition: h = TryPartition(bytes, false, why); break;
    case LayoutChoice::PartitionDigest: h = TryPartition(bytes, true, why); break;
    case LayoutChoice::Auto: {
      // Under Auto the reasons from the individual layouts are thrown away; only the none-matched
      // message reaches the caller.
      std::string ignored;
      // Factory is tried first and wins outright when it matches.
      if ((h = TryFactory(bytes, ignored))) break;
      auto digest = TryPartition(bytes, true, ignored);
      auto plain = TryPartition(bytes, false, ignored);
      // Both readings can pass only on odd data; zero digest blocks then mean the plain one.
      if (digest && plain) {
        h = AllZero(digest->digests) ? plain : digest;
      } else if (digest || plain) {
        h = digest ? digest : plain;
      } else if (!(h = TryLegacy(bytes, ignored))) {
        why = "header matches none of the layouts";
      }
      break;
    }
  }
  if (h) h->rate = Word(bytes, 0);
  return h;
}

ItemName LeadingItemName(int position, bool factory) {
  // Position 1 is the boot item, which has a different file name in the factory layout; every
  // other leading position gets the header's own name.
  if (position == 1) return factory ? ItemName{"boot_spl.bin", "boot"} : ItemName{"boot.bin", "boot"};
  return {"head.bin", "head_s"};
}

std::optional<ItemName> EntryItemName(HeadLayout layout, std::uint32_t index) {
  switch (layout) {
    case HeadLayout::Legacy:
      if (index < std::size(kLegacyFiles)) {
        return ItemName{std::string(kLegacyFiles[index]) + ".bin", kLegacyFiles[index]};
      }
      break;
    case HeadLayout::Partition:
    case HeadLayout::PartitionDigest:
      if (index < std::size(kPartitionFiles)) {
        const std::string key = kPartitionFiles[index];
        // Only the digest layout, and only from kFirstDigestIndex on, uses the _md5 file name, and
        // the key stays plain; in the digest layout index 4 gives app_md5.bin with key app.
        const bool digestFile = layout == HeadLayout::PartitionDigest && index >= kFirstDigestIndex;
        return ItemName{key + (digestFile ? "_md5.bin" : ".bin"), key};
      }
      break;
    // The factory layout has no entry table; its application item is named by FactoryAppItemName.
    case HeadLayout::Factory: break;
  }
  return std::nullopt;
}

ItemName FactoryAppItemName() { return {"rtthread.bin", "app"}; }

int DigestBlockForIndex(std::uint32_t index) {
  // Index 4 gives block 0 and index 7 gives block 3; any index outside 4..7 gives -1.
  return index >= kFirstDigestIndex && index < std::size(kPartitionFiles)
             ? static_cast<int>(index - kFirstDigestIndex)
             : -1;
}

}  // namespace boardsim
