#pragma once
// The console's NAND flash: erased bytes read 0xFF, programming only clears bits (so writing
// without erasing first corrupts data, as on the real part), erasing works on whole blocks.
// Blocks never written take no memory.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace console_sim {

struct Partition {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// "mtdparts=<id>:<size>[@<offset>](<name>)[ro],..." with sizes in bytes or with k, m, g
// suffixes and "-" for the rest of the device. Returns the partitions, or nullopt with *error.
std::optional<std::vector<Partition>> ParseMtdparts(const std::string& text, uint64_t deviceSize,
                                                    std::string* error);

// Number as the console reads sizes in a partition table: 0x-prefixed hexadecimal or decimal,
// with an optional k/m/g suffix. Advances *pos.
std::optional<uint64_t> ParseMemSize(const std::string& text, size_t* pos);

class Nand {
 public:
  Nand(uint64_t size, uint32_t eraseBlock);

  uint64_t size() const { return size_; }
  uint32_t eraseBlock() const { return eraseBlock_; }

  // Each needs a range inside the device; erasing also a block-aligned one.
  bool Erase(uint64_t offset, uint64_t length, std::string* error);
  bool Write(uint64_t offset, const uint8_t* data, uint64_t length, std::string* error);
  bool Read(uint64_t offset, uint8_t* data, uint64_t length, std::string* error) const;

 private:
  bool InRange(uint64_t offset, uint64_t length, std::string* error) const;
  // Calls piece(block, offset in the block, bytes of the range before it, length) for each part
  // of the range that lies in one erase block, in order.
  template <typename Piece>
  void ForEachBlockPiece(uint64_t offset, uint64_t length, Piece piece) const;

  uint64_t size_;
  uint32_t eraseBlock_;
  std::map<uint64_t, std::vector<uint8_t>> blocks_;  // written blocks by index
};

}  // namespace console_sim
