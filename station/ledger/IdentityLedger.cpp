/*
 * Helpers shared by the ledger stores and tools: names for value states and pool kinds, checking
 * and normalising a pool's values, reading a pool list from CSV, and exporting the whole ledger as
 * CSV. ReadPoolListCsv uses Trim and FirstCsvField on each line. ExportLedgerCsv walks the ledger
 * with ForEachValue and quotes each text field with CsvField.
 */
#include "ledger/IdentityLedger.h"

#include <cctype>
#include <cstdio>
#include <fstream>

namespace Corvane {
namespace {

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  const auto end = text.find_last_not_of(" \t\r\n");
  // The end index is inclusive, so the length needs the +1: for "  ab " begin is 2 and end is 3,
  // giving substr(2, 2) = "ab".
  return text.substr(begin, end - begin + 1);
}

// One CSV line's first field, quotes removed. False when a quote is left open.
bool FirstCsvField(const std::string& line, std::string* field) {
  field->clear();
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // In a quoted field a doubled quote stands for one quote, and the first single quote ends the
  // field; anything after it is ignored. For example "a""b",x gives a"b.
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size(); ++i) {
      if (line[i] == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          *field += '"';
          ++i;
        } else {
          return true;
        }
      } else {
        *field += line[i];
      }
    }
    // The line ended inside the quotes.
    return false;
  }
  // An unquoted field runs up to the first comma, or to the end of the line when there is none,
  // and is trimmed.
  const auto comma = line.find(',', i);
  *field = Trim(line.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
  return true;
}

std::string CsvField(const std::string& text) {
  // A field with no comma, quote, CR or LF is written unchanged. Any other field is wrapped in
  // quotes with each quote doubled, so a,"b becomes "a,""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

const char* ValueStateName(ValueState state) {
  switch (state) {
    case ValueState::Free:
      return "free";
    case ValueState::Reserved:
      return "reserved";
    case ValueState::Burned:
      return "burned";
    case ValueState::Void:
      return "void";
  }
  return "?";
}

const char* PoolKindName(PoolKind kind) {
  switch (kind) {
    case PoolKind::Range:
      return "range";
    case PoolKind::List:
      return "list";
    case PoolKind::Counter:
      return "counter";
  }
  return "?";
}

bool IsAddressPool(const std::string& pool) {
  return pool == kWifiMacPool || pool == kBluetoothPool;
}

std::string Claim::ValueOf(const std::string& pool) const {
  for (const auto& v : values) {
    if (v.pool == pool) return v.value;
  }
  return std::string();
}

bool NormaliseValue(const std::string& pool, const std::string& value, std::string* normal,
                    std::string* why) {
  const std::string text = Trim(value);
  if (text.empty()) {
    *why = "an empty value";
    return false;
  }
  for (char c : text) {
    // Control characters are refused for every pool, not only address pools. Trim has already
    // removed any blanks around the value.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      *why = "value \"" + text + "\" holds a control character";
      return false;
    }
  }
  if (!IsAddressPool(pool)) {
    *normal = text;
    return true;
  }
  // The separators ':', '-' and '.' are dropped wherever they appear, and hex digits are
  // uppercased. Any other character empties digits, so the length check below fails. For example
  // "0a:1b:2c:00:00:01" gives "0A1B2C000001".
  std::string digits;
  for (char c : text) {
    if (c == ':' || c == '-' || c == '.') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      digits.clear();
      break;
    }
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (digits.size() != 12) {
    *why = "value \"" + text + "\" of pool " + pool + " is not twelve hexadecimal digits";
    return false;
  }
  *normal = digits;
  return true;
}

bool ReadPoolListCsv(const std::string& path, std::vector<std::string>* values, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  values->clear();
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A byte-order mark is looked for on the file's first line only.
    if (number == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      line.erase(0, 3);  // a byte-order mark from a spreadsheet
    }
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    std::string field;
    // The untrimmed line is parsed; FirstCsvField skips any leading spaces and tabs itself.
    if (!FirstCsvField(line, &field)) {
      *why = path + ":" + std::to_string(number) + ": a quote is not closed";
      return false;
    }
    // The header is tested only while no value has been kept. A "value" line after blank or
    // comment lines is still taken as the header, but a later one is kept as a value.
    if (values->empty()) {
      std::string lower;
      for (char c : field) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "value") continue;
    }
    if (Trim(field).empty()) {
      *why = path + ":" + std::to_string(number) + ": the first column is empty";
      return false;
    }
    values->push_back(field);
  }
  if (in.bad()) {
    *why = "cannot read " + path;
    return false;
  }
  return true;
}

LedgerError ExportLedgerCsv(IdentityLedger& ledger, const std::string& path) {
  // Through a temporary file beside the target: a failed export never leaves half a file.
  const std::string temporary = path + ".part";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) return {LedgerErrc::Io, "cannot write " + path};
  out << "pool,value,state,claim,station,session,socket,package,label,reserved_at,record,result,"
         "burned_at,reason,voided_at\n";
  LedgerError error = ledger.ForEachValue([&](const ValueRecord& r) {
    // Claim 0 means the value was never reserved, so its claim and socket cells stay empty. A
    // session of 0 is likewise left empty.
    out << CsvField(r.pool) << ',' << CsvField(r.value) << ',' << ValueStateName(r.state) << ','
        << (r.claim ? std::to_string(r.claim) : std::string()) << ',' << CsvField(r.station) << ','
        << (r.session ? std::to_string(r.session) : std::string()) << ','
        << (r.claim ? std::to_string(r.socket) : std::string()) << ',' << CsvField(r.package) << ','
        << CsvField(r.label) << ',' << r.reservedAt << ',' << CsvField(r.recordId) << ','
        << CsvField(r.result) << ',' << r.burnedAt << ',' << CsvField(r.reason) << ',' << r.voidedAt
        << '\n';
  });
  out.close();
  // Checking after close also catches write errors that only show when the buffer is flushed.
  if (!error && !out) error = {LedgerErrc::Io, "cannot write " + path};
  if (!error && std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = {LedgerErrc::Io, "cannot write " + path};
  }
  // On any failure the partial file is removed and the target is left as it was.
  if (error) std::remove(temporary.c_str());
  return error;
}

}  // namespace Corvane
