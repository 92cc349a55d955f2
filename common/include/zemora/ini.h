#pragma once
// A stateless handle on one INI file: every call reads or rewrites the file, nothing is cached.
// Section and key names are case-insensitive, blanks around values are ignored, a missing file,
// section or key is created on write, and a write replaces the file atomically (temporary file in
// the same folder, then rename), so the rest of the file is never lost.
#include <string>

namespace Zemora {

class ini {
 public:
  ini();
  explicit ini(const wchar_t* path);
  void setIni(const wchar_t* path);

  // The value is both the default (kept when the key is missing) and the result.
  void getInt(const wchar_t* section, const wchar_t* key, int& value);
  // Throws std::invalid_argument("invalid stof argument") / std::out_of_range("stof argument out
  // of range"); the value is then unchanged.
  void getFloat(const wchar_t* section, const wchar_t* key, float& value);
  void getBool(const wchar_t* section, const wchar_t* key, bool& value);
  void getString(const wchar_t* section, const wchar_t* key, std::wstring& value);
  void getString(const wchar_t* section, const wchar_t* key, std::string& value);

  void setInt(const wchar_t* section, const wchar_t* key, int value);
  void setFloat(const wchar_t* section, const wchar_t* key, float value);
  void setBool(const wchar_t* section, const wchar_t* key, bool value);
  // A null value removes the key.
  void setString(const wchar_t* section, const wchar_t* key, const wchar_t* value);
  void setString(const wchar_t* section, const wchar_t* key, const char* value);

 private:
  wchar_t path_[260];
};

}  // namespace Zemora
