#pragma once
// Text conversions between wide text (std::wstring, UTF-32 on Linux), UTF-8 and the process's
// ANSI code page, string clean-up helpers, and the trace function of the whole system.
//
// The ANSI code page is the locale's codeset (UTF-8 when the locale is C/POSIX); the environment
// variable ZEMORA_ANSI_CODEPAGE (for example "GBK") overrides it. Characters the target code page
// cannot hold become its default character "?"; invalid input bytes become U+FFFD.
#include <stdexcept>
#include <string>
#include <vector>

namespace Zemora {

// Code page numbers accepted by str2wstr/wstr2str: 0 is the ANSI code page, 65001 is UTF-8,
// 936 is GBK; any other number n is tried as iconv's "CPn".
constexpr unsigned kCodePageAnsi = 0;
constexpr unsigned kCodePageUtf8 = 65001;

// Raised by ws2sEx/s2wsEx when the conversion cannot be set up (unknown code page) or fails.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Name of the ANSI code page as iconv knows it ("UTF-8", "GBK", ...).
std::string AnsiCodePageName();

void Unicode_to_UTF8(const wchar_t* src, size_t len, std::string& dst);
std::string Unicode_to_UTF8(const std::wstring& src);
void UTF8_to_Unicode(const char* src, size_t len, std::wstring& dst);
std::wstring UTF8_to_Unicode(const std::string& src);
void Unicode_to_ANSI(const wchar_t* src, size_t len, std::string& dst);
std::string Unicode_to_ANSI(const std::wstring& src);
void ANSI_to_Unicode(const char* src, size_t len, std::wstring& dst);
std::wstring ANSI_to_Unicode(const std::string& src);
void ANSI_to_UTF8(const char* src, size_t len, std::string& dst);
std::string ANSI_to_UTF8(const std::string& src);
void UTF8_to_ANSI(const char* src, size_t len, std::string& dst);
std::string UTF8_to_ANSI(const std::string& src);

// Up to the first NUL; throw ConversionError when the conversion cannot be done.
std::string ws2sEx(const std::wstring& src);
std::wstring s2wsEx(const std::string& src);
// Up to the first NUL, in the given code page; empty on any failure.
std::wstring str2wstr(const std::string& src, unsigned codePage);
std::string wstr2str(const std::wstring& src, unsigned codePage);

std::string NormalizeString(std::string& src);
std::wstring NormalizeWstring(std::wstring& src);
void StrTrimAndTab(std::string& text);
void StrTrimAndTab(std::wstring& text);
std::string StrMidSPaceErase(std::string& src);
std::vector<std::string> StrSplit(const std::string& text, const std::string& separator);
std::vector<std::wstring> StrSplit(std::wstring text, std::wstring separator);

// printf-style trace: to the trace sink and as a glog INFO record.
void OutputDebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Zemora
