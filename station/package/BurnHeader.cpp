/*
 * Decodes the 1024-byte head.bin under each of its four layouts and guesses which one a file uses.
 * DecodeHead reads the fields for one layout. Plausible checks the entry indexes and flag bits,
 * and requires every byte past the layout's used length to be zero. DecodeHeadAnyLayout returns a
 * plausible factory reading outright; otherwise it keeps the plausible layout that explains the
 * most bytes.
 */
#include "package/BurnHeader.h"

#include <algorithm>

namespace {

// More entries than partition.bin has slots cannot come from a real burn.
constexpr uint32_t kMaxEntries = kPartitionEntryCount;
// Any flag bit outside these two makes a digest reading implausible.
constexpr uint32_t kKnownFlags = kFlagFullErase | kFlagNoMd5Check;

// The digest layout has a flags word at offset 8, so its entries start at 12; the other layouts
// start entries right after highRate and count.
size_t EntriesOffset(HeadLayout layout) { return layout == HeadLayout::PartitionDigest ? 12 : 8; }

size_t EntrySize(HeadLayout layout) {
  return layout == HeadLayout::Legacy ? kLegacyEntrySize : kPartitionEntrySize;
}

// Offset just past the last byte the layout uses.
size_t UsedLength(HeadLayout layout, uint32_t count) {
  // The factory layout uses only highRate and count; nothing follows them.
  if (layout == HeadLayout::Factory) {
    return 8;
  }
  // For example, Partition with 3 entries ends at 8 + 3*16 = 56, and PartitionDigest with 3
  // entries ends at 12 + 48 + 4*32 = 188.
  size_t end = EntriesOffset(layout) + static_cast<size_t>(count) * EntrySize(layout);
  if (layout == HeadLayout::PartitionDigest) {
    end += kDigestBlockSize * kDigestBlockCount;
  }
  return end;
}

// A start past the end is clamped to the size, which gives an empty range and therefore true.
bool AllZeroFrom(const std::vector<uint8_t>& bytes, size_t from) {
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, bytes.size())),
                     bytes.end(), [](uint8_t b) { return b == 0; });
}

bool Plausible(const std::vector<uint8_t>& bytes, const DecodedHead& head) {
  switch (head.layout) {
    case HeadLayout::Factory:
      // DecodeHead accepts any factory count, so the factory reading is judged here: exactly one
      // entry and zeros everywhere after byte 8.
      return head.count == 1 && AllZeroFrom(bytes, 8);
    case HeadLayout::Legacy:
      for (const auto& entry : head.legacyEntries) {
        if (entry.index >= kPartitionEntryCount) {
          return false;
        }
      }
      break;
    case HeadLayout::PartitionDigest:
      if ((head.flags & ~kKnownFlags) != 0) {
        return false;
      }
      // Digest files are never all zero; all-zero blocks are a plain partition header.
      if (std::all_of(head.digests.begin(), head.digests.end(), [](const auto& block) {
            return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
          })) {
        return false;
      }
      // Falls through so that digest entries also get the Partition index check.
      [[fallthrough]];
    case HeadLayout::Partition:
      for (const auto& entry : head.partitionEntries) {
        if (entry.index >= kPartitionEntryCount) {
          return false;
        }
      }
      break;
  }
  // The trailing-zero check is what separates layouts: a wrong guess usually leaves nonzero bytes
  // past its end.
  return head.count <= kMaxEntries && AllZeroFrom(bytes, UsedLength(head.layout, head.count));
}

}  // namespace

uint32_t ReadLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteLe32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

PartitionEntry PartitionEntryAt(const PartitionTable& table, size_t n) {
  // No bounds check: n must be below kPartitionEntryCount.
  const uint8_t* p = table.data() + n * kPartitionEntrySize;
  return {ReadLe32(p), ReadLe32(p + 4), ReadLe32(p + 8), ReadLe32(p + 12)};
}

std::optional<DecodedHead> DecodeHead(const std::vector<uint8_t>& bytes, HeadLayout layout) {
  if (bytes.size() < 8) {
    return std::nullopt;
  }
  DecodedHead head;
  head.layout = layout;
  head.highRate = ReadLe32(bytes.data());
  head.count = ReadLe32(bytes.data() + 4);
  if (layout == HeadLayout::Factory) {
    return head;
  }
  // Rejects huge counts before UsedLength multiplies them, then rejects entries or digests that
  // run past the bytes given.
  if (head.count > kHeadSize || UsedLength(layout, head.count) > bytes.size()) {
    return std::nullopt;
  }
  size_t offset = EntriesOffset(layout);
  if (layout == HeadLayout::PartitionDigest) {
    head.flags = ReadLe32(bytes.data() + 8);
  }
  // A legacy entry is a one-byte index followed by a 32-bit size (5 bytes); a partition entry is
  // four 32-bit words.
  for (uint32_t i = 0; i < head.count; ++i, offset += EntrySize(layout)) {
    const uint8_t* p = bytes.data() + offset;
    if (layout == HeadLayout::Legacy) {
      head.legacyEntries.push_back({p[0], ReadLe32(p + 1)});
    } else {
      head.partitionEntries.push_back({ReadLe32(p), ReadLe32(p + 4), ReadLe32(p + 8),
                                       ReadLe32(p + 12)});
    }
  }
  // The four digest blocks follow the last entry directly, at the offset the loop left.
  if (layout == HeadLayout::PartitionDigest) {
    for (size_t block = 0; block < kDigestBlockCount; ++block, offset += kDigestBlockSize) {
      std::array<uint8_t, kDigestBlockSize> digest{};
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), kDigestBlockSize,
                  digest.begin());
      head.digests.push_back(digest);
    }
  }
  return head;
}

std::optional<DecodedHead> DecodeHeadAnyLayout(const std::vector<uint8_t>& bytes) {
  if (auto factory = DecodeHead(bytes, HeadLayout::Factory); factory && Plausible(bytes, *factory)) {
    return factory;
  }
  std::optional<DecodedHead> best;
  size_t bestEnd = 0;
  // On a tie in used length the earlier layout in this order keeps the win, because only a
  // strictly longer end replaces it.
  for (HeadLayout layout :
       {HeadLayout::PartitionDigest, HeadLayout::Partition, HeadLayout::Legacy}) {
    auto head = DecodeHead(bytes, layout);
    if (!head || !Plausible(bytes, *head)) {
      continue;
    }
    const size_t end = UsedLength(layout, head->count);
    // For example, with count 2 a legacy reading ends at 18 and a partition reading at 40; if both
    // are plausible, the partition reading wins.
    if (!best || end > bestEnd) {
      best = std::move(head);
      bestEnd = end;
    }
  }
  return best;
}

const char* HeadLayoutName(HeadLayout layout) {
  switch (layout) {
    case HeadLayout::Factory:
      return "factory";
    case HeadLayout::Legacy:
      return "legacy";
    case HeadLayout::Partition:
      return "partition";
    case HeadLayout::PartitionDigest:
      return "partition-digest";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}
