/*
 * Checks pool specifications and does the arithmetic of pools on plain values, with no storage
 * behind it. DefinePool turns a PoolSpec into a PoolDefinition, using ParseHex for ranges and
 * ParseCounterFormat for counters. PoolValueAt and PoolIndexOf then map between an index and its
 * text, and they must agree, because a value is looked up in the same spelling it was handed out
 * in. PoolsOverlap solves a linear congruence with ExtendedGcd to tell whether two computed pools
 * share a value, and DescribePool words a definition for messages.
 */
#include "ledger/PoolValues.h"

#include <cctype>
#include <cstdio>
#include <limits>

namespace Corvane {
namespace {

// Sixteen hex digits fill exactly 64 bits, so ParseHex cannot overflow its value.
constexpr int kMaxHexDigits = 16;
// Eighteen decimal digits keep PowerOfTen(width) - 1 below 10^18, well inside uint64.
constexpr int kMaxCounterWidth = 18;
// The largest pool any store keeps count of (fits a signed 64-bit column).
constexpr std::uint64_t kMaxPoolSize = std::uint64_t{1} << 62;
// The last number of a counter whose format has no width and whose spec gives no end: 18 nines,
// the widest number a {seq:0N} field allows.
constexpr std::uint64_t kUnboundedCounterEnd = 999'999'999'999'999'999ULL;

// Drops ':', '-' and '.' wherever they stand, so "0a:1b:2c" and "0a-1b-2c" both become "0a1b2c".
// Any other character is kept for ParseHex to refuse.
std::string StripAddressSeparators(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ':' && c != '-' && c != '.') out += c;
  }
  return out;
}

// Hexadecimal digits only (after separators are dropped); at most 16.
bool ParseHex(const std::string& text, std::uint64_t* value, int* width) {
  const std::string digits = StripAddressSeparators(text);
  // The digits are counted after stripping, so "0a:1b:2c" counts as 6 digits.
  if (digits.empty() || digits.size() > kMaxHexDigits) return false;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    // Letters are upper-cased before their value is taken, so 'b' and 'B' both give 11.
    const int d = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    // Each digit shifts in four bits: "0a1b2c" builds 0x0A1B2C with width 6. The width keeps the
    // leading zero that the number loses.
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  *value = v;
  *width = static_cast<int>(digits.size());
  return true;
}

bool ParseDecimal(const std::string& text, std::uint64_t* value) {
  // At most 19 digits: nineteen nines is below 2^64 (about 1.8 * 10^19), so the loop cannot
  // overflow. No sign, blank or separator is accepted.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// Writes value right-aligned in exactly width upper-case digits, from the last digit backwards.
// Hex(0xA1B2C, 6) gives "0A1B2C". Digits beyond width are dropped, and a width of 0 gives "".
std::string Hex(std::uint64_t value, int width) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

// 10^n by repeated multiplication; the width check in ParseCounterFormat keeps n at 18 or below,
// so the result fits.
std::uint64_t PowerOfTen(int n) {
  std::uint64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// Splits "CV2612{seq:06}" into prefix, width and suffix.
bool ParseCounterFormat(const std::string& format, PoolDefinition* pool, std::string* why) {
  // Only the first '{' and the first '}' after it are read. A second field is caught further down.
  // For "CV2612{seq:06}" the field is "seq:06".
  const auto open = format.find('{');
  if (open == std::string::npos) {
    *why = "format \"" + format + "\" has no {seq} or {seq:0N} field";
    return false;
  }
  const auto close = format.find('}', open);
  if (close == std::string::npos) {
    *why = "format \"" + format + "\" has an unclosed '{'";
    return false;
  }
  const std::string field = format.substr(open + 1, close - open - 1);
  int width = 0;
  if (field == "seq") {
    width = 0;
  } else if (field.rfind("seq:0", 0) == 0 && field.size() > 5) {
    std::uint64_t w = 0;
    // w is the number after "seq:0": {seq:06} gives 6 and {seq:018} gives 18. A width of 0 (as in
    // {seq:00}) or above 18 is refused.
    if (!ParseDecimal(field.substr(5), &w) || w < 1 || w > kMaxCounterWidth) {
      *why = "format field {" + field + "}: the width must be 1 to 18 digits";
      return false;
    }
    width = static_cast<int>(w);
  } else {
    *why = "format field {" + field + "} is neither {seq} nor {seq:0N}";
    return false;
  }
  const std::string prefix = format.substr(0, open);
  const std::string suffix = format.substr(close + 1);
  // The prefix cannot hold a '{', since open is the first one. A '}' before the field, or any
  // brace after it, therefore means the format does not hold one single field.
  if (suffix.find_first_of("{}") != std::string::npos || prefix.find('}') != std::string::npos) {
    *why = "format \"" + format + "\" must hold exactly one {seq} field";
    return false;
  }
  for (char c : prefix + suffix) {
    // The fixed text around the number may not hold control characters, DEL, commas or double
    // quotes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ',' || c == '"') {
      *why = "format \"" + format + "\" holds a control character, a comma or a quote";
      return false;
    }
  }
  pool->prefix = prefix;
  pool->suffix = suffix;
  pool->width = width;
  // The format is kept as written, for DescribePool and for the store.
  pool->format = format;
  return true;
}

// Greatest common divisor and Bezout coefficients, in signed 128-bit arithmetic.
__int128 ExtendedGcd(__int128 a, __int128 b, __int128* x, __int128* y) {
  if (b == 0) {
    *x = 1;
    *y = 0;
    return a;
  }
  __int128 x1 = 0, y1 = 0;
  // Euclid's recursion on (b, a % b), with the coefficients back-substituted so that a * x + b * y
  // = g. For (4, 6) it returns g = 2 with x = -1 and y = 1.
  const __int128 g = ExtendedGcd(b, a % b, &x1, &y1);
  *x = y1;
  *y = x1 - (a / b) * y1;
  return g;
}

}  // namespace

bool ValidPoolName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// *pool is reset first, and name and kind are set before any check, so even a refused spec leaves
// those two filled. On success a range or counter definition is complete. A list gets only its
// size, and the caller checks and stores its values.
bool DefinePool(const PoolSpec& newPool, PoolDefinition* pool, std::string* why) {
  *pool = PoolDefinition{};
  pool->name = newPool.name;
  pool->kind = newPool.kind;
  if (!ValidPoolName(newPool.name)) {
    *why = "pool name \"" + newPool.name + "\" must be 1 to 64 letters, digits, '_' or '-'";
    return false;
  }
  switch (newPool.kind) {
    case PoolKind::Range: {
      std::uint64_t first = 0, last = 0;
      int firstWidth = 0, lastWidth = 0;
      if (!ParseHex(newPool.first, &first, &firstWidth) || !ParseHex(newPool.last, &last, &lastWidth)) {
        *why = "range " + newPool.first + "-" + newPool.last +
               ": FIRST and LAST must be 1 to 16 hexadecimal digits";
        return false;
      }
      // Equal digit counts fix one width for every value: "00FF" to "0100" is allowed, "FF" to
      // "0100" is not.
      if (firstWidth != lastWidth) {
        *why = "range " + newPool.first + "-" + newPool.last +
               ": FIRST and LAST must have the same number of digits";
        return false;
      }
      // Pools that IsAddressPool names need 12 digits per bound, such as 0A1B2C000000.
      if (IsAddressPool(newPool.name) && firstWidth != 12) {
        *why =
            "pool " + newPool.name + " holds addresses: FIRST and LAST must be 12 hexadecimal digits";
        return false;
      }
      if (last < first) {
        *why = "range " + newPool.first + "-" + newPool.last + ": LAST is below FIRST";
        return false;
      }
      if (newPool.step == 0) {
        *why = "the step of a range must be at least 1";
        return false;
      }
      // Counts the values reached from first by whole steps, so the last one can fall below LAST.
      // For example, 00-FF with step 16 gives 255 / 16 + 1 = 16 values, 0x00 to 0xF0.
      const std::uint64_t size = (last - first) / newPool.step + 1;
      if (size > kMaxPoolSize) {
        *why = "range " + newPool.first + "-" + newPool.last + " is too large";
        return false;
      }
      pool->first = first;
      pool->step = newPool.step;
      pool->width = firstWidth;
      pool->size = size;
      return true;
    }
    case PoolKind::Counter: {
      if (IsAddressPool(newPool.name)) {
        *why = "pool " + newPool.name + " holds addresses: give it a --range or a --list";
        return false;
      }
      if (!ParseCounterFormat(newPool.format, pool, why)) return false;
      // The end is the smallest of three limits: 18 nines, the largest number the width can write,
      // and the spec's end when it is not 0. For {seq:06} with end 500 and start 1, the end goes
      // 999999 then 500, and size is 500.
      std::uint64_t end = kUnboundedCounterEnd;
      if (pool->width > 0) end = PowerOfTen(pool->width) - 1;
      if (newPool.end != 0 && newPool.end < end) end = newPool.end;
      if (newPool.start > end) {
        *why = "counter start " + std::to_string(newPool.start) + " is beyond its last number " +
               std::to_string(end);
        return false;
      }
      // A counter always counts by 1 from its start, so value i is start + i.
      pool->first = newPool.start;
      pool->step = 1;
      pool->size = end - newPool.start + 1;
      return true;
    }
    // A list's size is its number of values. Their spelling and any duplicates are left to the
    // caller.
    case PoolKind::List:
      if (newPool.values.empty()) {
        *why = "the list for pool " + newPool.name + " holds no value";
        return false;
      }
      pool->size = newPool.values.size();
      return true;
  }
  *why = "unknown pool kind";
  return false;
}

// index must be below size; the value is computed, not looked up. For a range it is the hex of
// first + index * step: first 0x0A1B2C000000, step 1 and index 255 give "0A1B2C0000FF". For a
// counter it is the decimal number padded to width: with CV2612{seq:06} from 1, index 41 gives
// "CV2612000042".
std::string PoolValueAt(const PoolDefinition& pool, std::uint64_t index) {
  const std::uint64_t n = pool.first + index * pool.step;
  if (pool.kind == PoolKind::Range) return Hex(n, pool.width);
  std::string digits = std::to_string(n);
  // A number longer than the width is written in full. DefinePool keeps a counter's end within its
  // width, so only an index past the end produces one.
  if (pool.width > 0 && digits.size() < static_cast<std::size_t>(pool.width)) {
    digits.insert(0, static_cast<std::size_t>(pool.width) - digits.size(), '0');
  }
  return pool.prefix + digits + pool.suffix;
}

// Only computed pools are answered; a list pool always gives nullopt, since its values are stored
// rows.
std::optional<std::uint64_t> PoolIndexOf(const PoolDefinition& pool, const std::string& value) {
  std::uint64_t n = 0;
  if (pool.kind == PoolKind::Range) {
    int width = 0;
    // The width must match too, so "FF" is not in a pool of 4-digit values even though 0xFF is.
    if (!ParseHex(value, &n, &width) || width != pool.width) return std::nullopt;
  } else if (pool.kind == PoolKind::Counter) {
    // The text must start with the prefix, end with the suffix, and leave at least one digit
    // between them.
    if (value.size() < pool.prefix.size() + pool.suffix.size() + 1 ||
        value.compare(0, pool.prefix.size(), pool.prefix) != 0 ||
        value.compare(value.size() - pool.suffix.size(), pool.suffix.size(), pool.suffix) != 0) {
      return std::nullopt;
    }
    const std::string digits =
        value.substr(pool.prefix.size(), value.size() - pool.prefix.size() - pool.suffix.size());
    // Parsing alone accepts any padding. The comparison below sends the number back through
    // PoolValueAt with the pool's width, so with {seq:06} "CV2612000042" is accepted but
    // "CV261242" and "CV26120000042" are not.
    if (!ParseDecimal(digits, &n)) return std::nullopt;
    // The pool writes each number one way only.
    if (PoolValueAt(PoolDefinition{pool.name, pool.kind, n, 1, pool.width, pool.prefix, pool.suffix,
                                   pool.format, 1},
                    0) != value) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // n must be reachable from first by whole steps. With first 0x10 and step 4, 0x18 is index 2 and
  // 0x19 is refused.
  if (n < pool.first || (n - pool.first) % pool.step != 0) return std::nullopt;
  const std::uint64_t index = (n - pool.first) / pool.step;
  if (index >= pool.size) return std::nullopt;
  return index;
}

// List pools are never compared here. Pools whose values can never be spelled alike never overlap:
// different kinds, different range widths, or different counter prefix, suffix or width.
bool PoolsOverlap(const PoolDefinition& a, const PoolDefinition& b) {
  if (!a.Computed() || !b.Computed() || a.kind != b.kind) return false;
  if (a.kind == PoolKind::Range && a.width != b.width) return false;
  if (a.kind == PoolKind::Counter &&
      (a.prefix != b.prefix || a.suffix != b.suffix || a.width != b.width)) {
    return false;
  }
  // Is there an n with n = a.first + i * a.step = b.first + j * b.step inside both ends?
  const std::uint64_t low = std::max(a.first, b.first);
  const std::uint64_t high = std::min(a.Last(), b.Last());
  if (low > high) return false;
  __int128 x = 0, y = 0;
  const __int128 sa = a.step, sb = b.step;
  // a.first + i * sa = b.first + j * sb has a solution only when gcd(sa, sb) divides b.first -
  // a.first. The 128-bit arithmetic keeps products of 64-bit steps and differences from
  // overflowing.
  const __int128 g = ExtendedGcd(sa, sb, &x, &y);
  const __int128 diff = static_cast<__int128>(b.first) - static_cast<__int128>(a.first);
  if (diff % g != 0) return false;
  // n = a.first + sa * k, k = x * diff / g (mod sb / g); the common values step by lcm.
  const __int128 modulus = sb / g;
  // Worked case: a = 0 with step 4, b = 2 with step 6. Then g = 2, x = -1 and modulus 3. k = (-1 *
  // 1) % 3 = -1, which the sign fix turns into 2. lcm is 12, so n = 8 is the smallest shared
  // value, followed by 20, 32 and so on.
  __int128 k = ((x % modulus) * ((diff / g) % modulus)) % modulus;
  if (k < 0) k += modulus;
  const __int128 lcm = sa * modulus;
  __int128 n = static_cast<__int128>(a.first) + sa * k;
  // Lifts n by whole multiples of lcm to the first shared value at or above low. With n = 8, lcm
  // 12 and low 9, it becomes 20.
  if (n < static_cast<__int128>(low)) {
    n += ((static_cast<__int128>(low) - n + lcm - 1) / lcm) * lcm;
  }
  return n <= static_cast<__int128>(high);
}

// Ranges show their first and last value and step. Counters show their format and numbers, as in
// "CV2612{seq:06} from 1 to 500". Lists show a count, as in "list of 3".
std::string DescribePool(const PoolDefinition& pool) {
  switch (pool.kind) {
    case PoolKind::Range:
      return PoolValueAt(pool, 0) + "-" + PoolValueAt(pool, pool.size - 1) + " step " +
             std::to_string(pool.step);
    case PoolKind::Counter:
      return pool.format + " from " + std::to_string(pool.first) + " to " +
             std::to_string(pool.Last());
    case PoolKind::List:
      return "list of " + std::to_string(pool.size);
  }
  return std::string();
}

}  // namespace Corvane
