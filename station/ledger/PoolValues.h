#pragma once
// The arithmetic of pools, shared by every store: a pool's definition checked and normalised, the
// value at an index, the index of a value, and whether two pools could hand out one value. Pure.
#include <cstdint>
#include <optional>
#include <string>

#include "ledger/IdentityLedger.h"

namespace Corvane {

struct PoolDefinition {
  std::string name;
  PoolKind kind = PoolKind::Range;
  // Range: hexadecimal digits of `width`, first + i * step for i < size.
  // Counter: prefix + number (zero-padded to `width` when not 0) + suffix, start + i for i < size.
  std::uint64_t first = 0;
  std::uint64_t step = 1;
  int width = 0;
  std::string prefix;
  std::string suffix;
  std::string format;  // Counter: as given
  std::uint64_t size = 0;
  // Range and counter values are computed from the index; list values are stored one by one.
  bool Computed() const { return kind != PoolKind::List; }
  std::uint64_t Last() const { return first + (size - 1) * step; }
};

// Letters, digits, '_' and '-', 1 to 64 characters.
bool ValidPoolName(const std::string& name);

// Checks newPool and fills *definition (for a list: name, kind and size only). False with *why.
bool DefinePool(const PoolSpec& newPool, PoolDefinition* definition, std::string* why);

// The value at index (< size) of a computed pool.
std::string PoolValueAt(const PoolDefinition& pool, std::uint64_t index);

// The index of value in a computed pool, when the pool can hand it out.
std::optional<std::uint64_t> PoolIndexOf(const PoolDefinition& pool, const std::string& value);

// True when two computed pools can give one and the same value.
bool PoolsOverlap(const PoolDefinition& a, const PoolDefinition& b);

// "0A1B2C000000-0A1B2C00FFFF step 1" / "CV2612{seq:06} from 1 to 999999" / "list".
std::string DescribePool(const PoolDefinition& pool);

}  // namespace Corvane
