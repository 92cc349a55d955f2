#pragma once
// Checks one received item against what the board knows of it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board_sim/board_report.h"
#include "board_sim/identity_check.h"

namespace boardsim {

constexpr std::uint8_t kFill = 0x1A;

struct ItemExpectation {
  std::optional<std::uint64_t> exactSize;  // from a legacy header entry
  std::optional<std::uint64_t> maxSize;    // partition size from a partition header entry
  std::string referenceDir;                // empty: no reference folder
  bool referenceOptional = false;          // the header: the station writes it, a copy may be absent
  // The board's own identity lies in these fields: the reference holds anything there.
  const std::vector<IdentityField>* identity = nullptr;
};

// Fills size, size source, MD5, reference outcome and problem of the item's report from the
// payload received (fill included); lastPacketLength is the payload length of its last packet.
void CheckItem(std::span<const std::uint8_t> data, std::size_t lastPacketLength,
               const ItemExpectation& expect, ItemReport& item);

}  // namespace boardsim
