/*
 * Splits INI file bytes into lines, classifies each as a section header, a key=value entry or
 * something else, and answers lookups and edits on that list. The constructor keeps each line's
 * raw bytes and line end. parse decodes a copy only to find names and values, so bytes() writes
 * unchanged lines back exactly. set edits, removes or inserts Line objects. Inserted text is
 * encoded to the ANSI code page and then parsed like lines read from the file.
 */
#include "ini_document.h"

#include <locale.h>

#include <algorithm>
#include <wctype.h>

#include "zemora/code_page.h"

namespace Zemora::detail {
namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f';
}

// from and to bound the part trimmed; a to past the end is clamped, so Trim(s, n) trims from n to
// the end.
std::wstring Trim(const std::wstring& s, size_t from = 0, size_t to = std::wstring::npos) {
  if (to > s.size()) to = s.size();
  while (from < to && IsBlank(s[from])) ++from;
  while (to > from && IsBlank(s[to - 1])) --to;
  return s.substr(from, to - from);
}

// Lines are decoded one by one so that a stray byte spoils only its own line.
std::wstring Decode(const std::string& raw) {
  // Pure ASCII lines skip the code-page conversion, and each byte is widened as is.
  bool ascii = true;
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::wstring(raw.begin(), raw.end());
  std::wstring wide;
  // If the conversion throws, the line decodes as empty text, so parse leaves it as Kind::Other.
  try {
    ANSI_to_Unicode(raw.data(), raw.size(), wide);
  } catch (...) {
    wide.clear();
  }
  return wide;
}

// Unicode case folding that does not depend on the program's locale.
wchar_t Fold(wchar_t c) {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
  // A locale object made once for C.UTF-8 keeps folding independent of setlocale; if it cannot be
  // made, non-ASCII characters match only when equal.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return utf8 ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c;
}

}  // namespace

bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal units skip folding; otherwise both are lower-cased, so "Key" and "KEY" match, while
    // names of different lengths never do.
    if (a[i] != b[i] && Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

IniDocument::IniDocument(std::string bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string::npos) {
      // A final line without \n gets an empty eol; a file ending in \n adds no extra empty line.
      lines_.push_back(parse(bytes.substr(pos), ""));
      break;
    }
    // A \r directly before \n belongs to the line end, so CRLF lines keep CRLF on rewrite; a \r
    // elsewhere stays in raw.
    const bool crlf = nl > pos && bytes[nl - 1] == '\r';
    const size_t end = crlf ? nl - 1 : nl;
    lines_.push_back(parse(bytes.substr(pos, end - pos), crlf ? "\r\n" : "\n"));
    pos = nl + 1;
  }
}

IniDocument::Line IniDocument::parse(std::string raw, std::string eol) {
  Line line;
  line.raw = std::move(raw);
  line.eol = std::move(eol);
  std::wstring text = Decode(line.raw);
  if (text.compare(0, 1, L"\uFEFF") == 0) text.erase(0, 1);  // byte-order mark of a UTF-8 file
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  if (start == text.size() || text[start] == L';' || text[start] == L'#') return line;
  if (text[start] == L'[') {
    // The last ] on the line closes the header, so "[a]b]" names section "a]b"; a line without one
    // stays Other.
    size_t close = text.rfind(L']');
    if (close == std::wstring::npos || close < start) return line;
    line.kind = Kind::Section;
    line.name = Trim(text, start + 1, close);
    return line;
  }
  // Only the first = splits the entry: "k = a=b" gives name "k" and value "a=b".
  size_t eq = text.find(L'=', start);
  if (eq == std::wstring::npos) return line;
  line.kind = Kind::Entry;
  line.name = Trim(text, start, eq);
  line.value = Trim(text, eq + 1);
  return line;
}

std::optional<std::wstring> IniDocument::find(const std::wstring& section,
                                              const std::wstring& key) const {
  bool inSection = false;
  for (const Line& line : lines_) {
    if (line.kind == Kind::Section) {
      inSection = SameName(line.name, section);
    } else if (inSection && line.kind == Kind::Entry && SameName(line.name, key)) {
      const std::wstring& v = line.value;
      // Quotes are removed only in matching pairs: 'x' reads as x, while 'x stays as written.
      if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
      }
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::wstring> IniDocument::keys(const std::wstring& section) const {
  std::vector<std::wstring> names;
  bool inSection = false;
  for (const Line& line : lines_) {
    if (line.kind == Kind::Section) {
      inSection = SameName(line.name, section);
    } else if (inSection && line.kind == Kind::Entry &&
               std::none_of(names.begin(), names.end(),
                            [&](const std::wstring& n) { return SameName(n, line.name); })) {
      names.push_back(line.name);
    }
  }
  return names;
}

std::string IniDocument::newLineEnd() const {
  for (const Line& line : lines_) {
    if (!line.eol.empty()) return line.eol;
  }
  return "\n";
}

void IniDocument::insertLine(size_t at, const std::wstring& text) {
  const std::string eol = newLineEnd();
  // A last line without a line end gets one before a line is put after it, otherwise the two would
  // join.
  if (at > 0 && lines_[at - 1].eol.empty()) lines_[at - 1].eol = eol;
  Line line = parse(Unicode_to_ANSI(text), eol);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

bool IniDocument::set(const std::wstring& section, const std::wstring& key,
                      const std::wstring* value) {
  bool changed = false;
  bool inSection = false;
  bool inFirstSection = false;
  bool sectionFound = false;
  size_t insertAt = 0;  // after the last key of the first matching section
  for (size_t i = 0; i < lines_.size(); ++i) {
    Line& line = lines_[i];
    if (line.kind == Kind::Section) {
      inSection = SameName(line.name, section);
      inFirstSection = inSection && !sectionFound;
      if (inFirstSection) {
        sectionFound = true;
        insertAt = i + 1;
      }
      continue;
    }
    if (!inSection || line.kind != Kind::Entry) continue;
    // insertAt follows the last entry of the first matching section, so a new key lands after that
    // entry and before any comments or blanks that follow it.
    if (inFirstSection) insertAt = i + 1;
    if (!SameName(line.name, key)) continue;
    if (value == nullptr) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      // Stepping i back keeps the line that moved into slot i from being skipped, so every
      // duplicate of the key is erased.
      --i;
      if (inFirstSection) insertAt = i + 1;
      changed = true;
      continue;
    }
    // An unchanged value returns false so no rewrite happens; otherwise only this first match is
    // replaced, rebuilt with the name as spelled in the file.
    if (line.value == *value) return false;
    line = parse(Unicode_to_ANSI(line.name + L"=" + *value), line.eol);
    return true;
  }
  if (value == nullptr) return changed;
  if (!sectionFound) {
    size_t at = lines_.size();
    // A blank line separates the new section from text at the end of the file, unless the last
    // line is already blank.
    if (at > 0 && !Trim(Decode(lines_[at - 1].raw)).empty()) insertLine(at++, L"");
    insertLine(at++, L"[" + section + L"]");
    insertLine(at, key + L"=" + *value);
    return true;
  }
  insertLine(insertAt, key + L"=" + *value);
  return true;
}

std::string IniDocument::bytes() const {
  std::string out;
  for (const Line& line : lines_) {
    out += line.raw;
    out += line.eol;
  }
  return out;
}

}  // namespace Zemora::detail
