/*
 * Checks one received item against what is known about it and writes the outcome into its
 * ItemReport. CheckItem loads an optional reference file and settles the true size from the
 * header, the reference or the trailing fill, in that order. It then checks the fill after that
 * size, takes the MD5 of the content and compares it byte by byte with the reference, ignoring
 * identity fields. It also checks the partition limit. Problem marks the item bad but keeps only
 * the first message.
 */
#include "board_sim/item_check.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "board_sim/md5.h"

namespace boardsim {
namespace {

std::optional<std::vector<std::uint8_t>> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads the whole file; only bad() counts as a read error, since reaching end of file is the
  // normal way the read stops.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

void Problem(ItemReport& item, const std::string& text) {
  item.ok = false;
  // The first problem is kept; later ones only keep ok false.
  if (item.problem.empty()) item.problem = text;
}

}  // namespace

void CheckItem(std::span<const std::uint8_t> data, std::size_t lastPacketLength,
               const ItemExpectation& expect, ItemReport& item) {
  std::optional<std::vector<std::uint8_t>> reference;
  if (!expect.referenceDir.empty()) {
    reference = ReadFile(std::filesystem::path(expect.referenceDir) / item.file);
    if (reference) {
      // Set to match for now; the comparison below lowers it to mismatch when the content or size
      // differs.
      item.reference = "match";
    } else {
      item.reference = "absent";
      if (!expect.referenceOptional) Problem(item, "no reference file " + item.file);
    }
  }

  std::uint64_t size = 0;
  if (expect.exactSize) {
    size = *expect.exactSize;
    item.sizeSource = "header";
    // The header size is used even when the reference disagrees, and the disagreement is recorded
    // as a problem.
    if (reference && reference->size() != size) {
      Problem(item, "header gives " + std::to_string(size) + " bytes, reference has " +
                        std::to_string(reference->size()));
    }
  } else if (reference) {
    size = reference->size();
    item.sizeSource = "reference";
  } else {
    // Without a size the fill can only be guessed: trailing 0x1A bytes of the last packet.
    size = data.size();
    // Strips at most one byte less than the last packet, so a 128-byte last packet loses at most
    // 127 trailing 0x1A bytes, and a length of 0 strips nothing.
    const std::size_t limit = lastPacketLength ? lastPacketLength - 1 : 0;
    for (std::size_t n = 0; n < limit && size > 0 && data[size - 1] == kFill; ++n) --size;
    item.sizeSource = "fill";
  }

  if (data.size() < size) {
    Problem(item, "short item: " + std::to_string(data.size()) + " bytes received, expected " +
                      std::to_string(size));
    // A short item is measured and hashed over the bytes that did arrive.
    size = data.size();
  } else {
    const std::uint64_t extra = data.size() - size;
    // Fill shorter than the last packet is normal: with a 1024-byte last packet, 1023 extra bytes
    // pass and 1024 count as long. With a last-packet length of 0, any extra byte counts as long.
    if (extra > 0 && extra >= lastPacketLength) {
      Problem(item, "long item: " + std::to_string(data.size()) + " bytes received, expected " +
                        std::to_string(size) + " and at most one packet of fill");
    }
    const auto fillStart = data.begin() + static_cast<std::ptrdiff_t>(size);
    const auto bad = std::find_if(fillStart, data.end(), [](std::uint8_t b) { return b != kFill; });
    if (bad != data.end()) {
      Problem(item, "fill byte at offset " + std::to_string(bad - data.begin()) + " is not 0x1A");
    }
  }
  item.size = size;
  item.md5 = Md5Hex(data.first(static_cast<std::size_t>(size)));

  if (reference) {
    const std::size_t common = std::min<std::size_t>(size, reference->size());
    std::size_t at = 0;
    for (; at < common; ++at) {
      // Differences inside identity fields are ignored and the comparison goes on.
      if (data[at] != (*reference)[at] && !(expect.identity && InIdentityField(*expect.identity, at))) {
        break;
      }
    }
    // A size difference on its own marks a mismatch without adding a problem, because each way of
    // reaching it, a header that disagrees or a short item, has already been reported.
    if (at != common) {
      item.reference = "mismatch";
      Problem(item, "content differs from the reference at byte " + std::to_string(at));
    } else if (size != reference->size()) {
      item.reference = "mismatch";
    }
  }
  // Checked against the settled size, which a short item has already lowered to what arrived.
  if (expect.maxSize && size > *expect.maxSize) {
    Problem(item, "item of " + std::to_string(size) + " bytes does not fit its partition of " +
                      std::to_string(*expect.maxSize) + " bytes");
  }
}

}  // namespace boardsim
