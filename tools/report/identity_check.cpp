/*
 * Normalises identity values and remembers, per pool and value, the board of the first good burn
 * that used each one. Every later good burn of the same key is counted as a duplicate, and up to a
 * fixed number are listed.
 */
#include "identity_check.h"

#include <cctype>

std::string NormaliseIdentityValue(const std::string& value) {
  std::string digits;
  for (char c : value) {
    if (c == ':' || c == '-') continue;
    // Any other character keeps the text unchanged, so values that are not addresses stay as
    // written.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return value;
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return digits.size() == 12 ? digits : value;
}

void IdentityCheck::Add(const ReportRecord& record) {
  if (record.kind != ReportRecord::Kind::Burn || record.result != "ok") return;
  for (const auto& [pool, raw] : record.identity) {
    if (raw.empty()) continue;
    const std::string value = NormaliseIdentityValue(raw);
    IdentityBoard board{record.station, record.com, record.timeMs};
    // Only the first board is stored, so a third burn of one value is paired with that first board
    // again.
    const auto [it, first] = m_burned.try_emplace(pool + " " + value, board);
    if (first) continue;
    ++m_duplicateCount;
    if (m_duplicates.size() < kDuplicatesKept) {
      m_duplicates.push_back(IdentityDuplicate{pool, value, it->second, std::move(board)});
    }
  }
}
