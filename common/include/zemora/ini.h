#pragma once
// A stateless handle on one INI file: every call reads or rewrites the file, nothing is cached.
// Section and key names are case-insensitive, blanks around values are ignored, a missing file,
// section or key is created on write, and a write replaces the file atomically (temporary file in
// the same folder, then rename), so the rest of the file is never lost.
#include <string>
#include <vector>

#include "zemora/export.h"

namespace Zemora {

class ZEM_EXPORT ini {
 public:
  ini();
  // The path holds at most 259 characters. A longer path is refused rather than cut (a cut path
  // names another file): the handle then has no path, getters keep their values and setters
  // write nothing.
  explicit ini(const wchar_t* path);
  void setIni(const wchar_t* path);

  // The value is both the default (kept when the key is missing) and the result. Strings are
  // read through a 1 024-character buffer (at most 1 023 characters come back), numbers and
  // booleans through a 255-character one; a value in matching quotes comes back without them.
  // Only "true" in any letter case reads as true; an integer is the decimal prefix of the text.
  void getInt(const wchar_t* section, const wchar_t* key, int& value);
  // Throws std::invalid_argument("invalid stof argument") / std::out_of_range("stof argument out
  // of range"); the value is then unchanged.
  void getFloat(const wchar_t* section, const wchar_t* key, float& value);
  void getBool(const wchar_t* section, const wchar_t* key, bool& value);
  void getString(const wchar_t* section, const wchar_t* key, std::wstring& value);
  void getString(const wchar_t* section, const wchar_t* key, std::string& value);
  // Many keys of one section with one read of the file (a scan of numbered keys): entry i is
  // keys[i] as the narrow getString reads it, "" when missing.
  std::vector<std::string> getStrings(const wchar_t* section,
                                      const std::vector<std::wstring>& keys);
  // The key names of a section in file order, each once; empty when the file or section is
  // missing (the profile functions' listing with no key name).
  std::vector<std::wstring> getKeys(const wchar_t* section);

  void setInt(const wchar_t* section, const wchar_t* key, int value);
  void setFloat(const wchar_t* section, const wchar_t* key, float value);
  void setBool(const wchar_t* section, const wchar_t* key, bool value);
  // A null value (wide or narrow) removes the key. A value is stored up to its first line end,
  // so it cannot add lines of its own to the file.
  void setString(const wchar_t* section, const wchar_t* key, const wchar_t* value);
  void setString(const wchar_t* section, const wchar_t* key, const char* value);

 private:
  wchar_t path_[260];
};

}  // namespace Zemora
