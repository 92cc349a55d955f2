/*
 * Models the contents of a NAND device and parses the mtdparts partition syntax. ParseMemSize
 * reads one number with an optional 0x prefix and a k, m or g suffix. ParseMtdparts uses it to
 * walk one device's list, placing each partition at the end of the previous one unless @offset is
 * given, and checks each against the device size. Nand stores only the blocks programmed since
 * their last erase, in a map from block index to bytes, and a missing block reads as all 0xFF.
 * Write and Read split a range into per-block pieces, and writes AND into the stored bytes, so
 * they only clear bits until the block is erased.
 */
#include "flash.h"

#include <algorithm>
#include <cctype>

namespace console_sim {

// *pos moves only on success. Digits are read until one is not valid in the base: "12ab" stops at
// 'a', which is not a suffix, so it returns 12 with *pos on 'a'. "128k" gives 131072 and "0x20m"
// gives 0x2000000. "0x" with no digits fails.
std::optional<uint64_t> ParseMemSize(const std::string& text, size_t* pos) {
  size_t i = *pos;
  int base = 10;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  const size_t first = i;
  uint64_t value = 0;
  while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10;
    if (digit >= base) break;
    // Fails unless value * base + digit still fits in 64 bits.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    ++i;
  }
  if (i == first) return std::nullopt;
  if (i < text.size()) {
    int shift = 0;
    switch (std::tolower(static_cast<unsigned char>(text[i]))) {
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      default: break;
    }
    if (shift != 0) {
      // Fails when the shift would push set bits out of the top.
      if (value > (UINT64_MAX >> shift)) return std::nullopt;
      value <<= shift;
      ++i;
    }
  }
  *pos = i;
  return value;
}

// On a 64 MiB device, "mtdparts=nand0:1m(boot),4m@2m(kernel)ro,-(rootfs)" gives boot at 0 with 1
// MiB, kernel at 2 MiB with 4 MiB, and rootfs from 6 MiB to the end. The text before the colon
// only has to be non-empty.
std::optional<std::vector<Partition>> ParseMtdparts(const std::string& text, uint64_t deviceSize,
                                                    std::string* error) {
  const std::string prefix = "mtdparts=";
  std::string body = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
  const size_t colon = body.find(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "no device id in mtdparts";
    return std::nullopt;
  }
  if (body.find(';') != std::string::npos) {
    *error = "only one device is supported in mtdparts";
    return std::nullopt;
  }
  std::vector<Partition> parts;
  uint64_t next = 0;
  size_t pos = colon + 1;
  while (pos < body.size()) {
    Partition part;
    bool rest = false;
    if (body[pos] == '-') {
      rest = true;
      ++pos;
    } else {
      auto size = ParseMemSize(body, &pos);
      // A partition of size zero is rejected along with one that cannot be parsed.
      if (!size || *size == 0) {
        *error = "bad partition size at '" + body.substr(pos) + "'";
        return std::nullopt;
      }
      part.size = *size;
    }
    part.offset = next;
    if (pos < body.size() && body[pos] == '@') {
      ++pos;
      auto offset = ParseMemSize(body, &pos);
      if (!offset) {
        *error = "bad partition offset";
        return std::nullopt;
      }
      part.offset = *offset;
    }
    if (pos < body.size() && body[pos] == '(') {
      const size_t close = body.find(')', pos);
      if (close == std::string::npos) {
        *error = "unterminated partition name";
        return std::nullopt;
      }
      part.name = body.substr(pos + 1, close - pos - 1);
      pos = close + 1;
    }
    // A "ro" flag is skipped and not recorded in the partition.
    if (body.compare(pos, 2, "ro") == 0) pos += 2;
    if (pos < body.size()) {
      // A comma must follow unless the text ends here. A '-' partition may only be the last one.
      if (body[pos] != ',' || rest) {
        *error = rest ? "'-' must be the last partition" : "bad text at '" + body.substr(pos) + "'";
        return std::nullopt;
      }
      ++pos;
    }
    // The offset is checked first so that deviceSize - offset below cannot underflow.
    if (part.offset > deviceSize) {
      *error = "partition '" + part.name + "' starts past the end of the device";
      return std::nullopt;
    }
    if (rest) part.size = deviceSize - part.offset;
    if (part.size > deviceSize - part.offset) {
      *error = "partition '" + part.name + "' ends past the end of the device";
      return std::nullopt;
    }
    next = part.offset + part.size;
    parts.push_back(part);
  }
  if (parts.empty()) {
    *error = "no partitions in mtdparts";
    return std::nullopt;
  }
  return parts;
}

Nand::Nand(uint64_t size, uint32_t eraseBlock) : size_(size), eraseBlock_(eraseBlock) {}

bool Nand::InRange(uint64_t offset, uint64_t length, std::string* error) const {
  if (offset > size_ || length > size_ - offset) {
    *error = "range exceeds the flash size";
    return false;
  }
  return true;
}

// With 0x20000-byte blocks, offset 0x1F000 and length 0x3000 give two pieces: block 0 at 0x1F000
// for 0x1000 bytes, then block 1 at 0 for 0x2000 bytes, with done being 0 and then 0x1000.
template <typename Piece>
void Nand::ForEachBlockPiece(uint64_t offset, uint64_t length, Piece piece) const {
  for (uint64_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    const uint64_t inBlock = at % eraseBlock_;
    const uint64_t n = std::min<uint64_t>(eraseBlock_ - inBlock, length - done);
    piece(at / eraseBlock_, inBlock, done, n);
    done += n;
  }
}

// Both the offset and the length must be multiples of the block size. Erased blocks are removed
// from the map, so they read as 0xFF again.
bool Nand::Erase(uint64_t offset, uint64_t length, std::string* error) {
  if (!InRange(offset, length, error)) return false;
  if (offset % eraseBlock_ != 0 || length % eraseBlock_ != 0) {
    *error = "attempt to erase non block-aligned data";
    return false;
  }
  for (uint64_t block = offset / eraseBlock_; block < (offset + length) / eraseBlock_; ++block)
    blocks_.erase(block);
  return true;
}

bool Nand::Write(uint64_t offset, const uint8_t* data, uint64_t length, std::string* error) {
  if (!InRange(offset, length, error)) return false;
  auto program = [&](uint64_t block, uint64_t inBlock, uint64_t done, uint64_t n) {
    auto& bytes = blocks_[block];
    // A block's first write creates it as all 0xFF, so the AND below leaves exactly the data's
    // zero bits cleared.
    if (bytes.empty()) bytes.assign(eraseBlock_, 0xFF);
    for (uint64_t i = 0; i < n; ++i) bytes[inBlock + i] &= data[done + i];
  };
  ForEachBlockPiece(offset, length, program);
  return true;
}

bool Nand::Read(uint64_t offset, uint8_t* data, uint64_t length, std::string* error) const {
  if (!InRange(offset, length, error)) return false;
  // Blocks never written, or erased since, read as 0xFF without being added to the map.
  auto copy = [&](uint64_t block, uint64_t inBlock, uint64_t done, uint64_t n) {
    auto it = blocks_.find(block);
    if (it == blocks_.end())
      std::fill_n(data + done, n, 0xFF);
    else
      std::copy_n(it->second.begin() + static_cast<long>(inBlock), n, data + done);
  };
  ForEachBlockPiece(offset, length, copy);
  return true;
}

}  // namespace console_sim
