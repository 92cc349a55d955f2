#pragma once
// Identity values (Wi-Fi MAC, Bluetooth serial, serial number) that records show burned on more
// than one board: every one is a line fault, since two shipped boards then share an address.
// Memory grows with the identity values of the burned boards read (some 100 bytes each: a few
// tens of megabytes for a year of a line), unlike the rest of the summary.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "report_record.h"

// Where a value was burned.
struct IdentityBoard {
  std::string station;
  int com = 0;
  int64_t timeMs = 0;
};

struct IdentityDuplicate {
  std::string pool;
  std::string value;
  IdentityBoard first;
  IdentityBoard again;
};

// "0a:1b:2c:00:00:01" and "0A1B2C000001" are one address: twelve hexadecimal digits, with or
// without separators, in upper case; any other text as it is.
std::string NormaliseIdentityValue(const std::string& value);

class IdentityCheck {
 public:
  // How many duplicates the list keeps (the first ones found; the others are counted).
  static constexpr size_t kDuplicatesKept = 1000;

  // Records the identity of a burn record whose result is "ok".
  void Add(const ReportRecord& record);
  const std::vector<IdentityDuplicate>& Duplicates() const { return m_duplicates; }
  uint64_t DuplicateCount() const { return m_duplicateCount; }

 private:
  std::unordered_map<std::string, IdentityBoard> m_burned;  // "pool value" -> first board
  std::vector<IdentityDuplicate> m_duplicates;
  uint64_t m_duplicateCount = 0;
};
