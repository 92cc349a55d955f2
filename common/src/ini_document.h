#pragma once
// The INI file as lines: what the profile store reads and rewrites. Lines the store does not
// change keep their exact bytes (comments, order, line ends, text in other encodings), so a write
// never disturbs the rest of the file.
#include <optional>
#include <string>
#include <vector>

namespace Zemora::detail {

class IniDocument {
 public:
  // Parses the bytes of a file in the ANSI code page. Never fails: lines that are neither a
  // section header nor "key = value" are kept as they are and never match.
  explicit IniDocument(std::string bytes);

  // Text after the first "=" of the key, blanks around it removed and one pair of enclosing
  // quotes dropped; nullopt when the section or key is missing. Names compare without case.
  std::optional<std::wstring> find(const std::wstring& section, const std::wstring& key) const;
  // The section's key names in file order, each once (the first spelling); empty when missing.
  std::vector<std::wstring> keys(const std::wstring& section) const;

  // Sets the key, creating the section (at the end) or the key (after the section's last key)
  // when missing; a null value removes every line of that key. Returns false when nothing changed.
  bool set(const std::wstring& section, const std::wstring& key, const std::wstring* value);

  std::string bytes() const;

 private:
  enum class Kind { Other, Section, Entry };
  struct Line {
    std::string raw;  // bytes without the line end
    std::string eol;  // "\n", "\r\n" or "" for a last line without end
    Kind kind = Kind::Other;
    std::wstring name;   // section or key name, trimmed
    std::wstring value;  // entry value, trimmed, quotes kept
  };

  static Line parse(std::string raw, std::string eol);
  std::string newLineEnd() const;
  void insertLine(size_t at, const std::wstring& text);

  std::vector<Line> lines_;
};

// Case-insensitive equality of names, as the profile functions compare them.
bool SameName(const std::wstring& a, const std::wstring& b);

}  // namespace Zemora::detail
