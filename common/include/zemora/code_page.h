#pragma once
// Text conversions between wide text (std::wstring, UTF-32 on Linux), UTF-8 and the process's
// ANSI code page, string clean-up helpers, and the trace function of the whole system.
//
// The ANSI code page is read from the environment at every conversion (the library never changes
// the process locale): ZEMORA_ANSI_CODEPAGE when set (an iconv name such as "GBK", or a code page
// number such as "936"), else the codeset of the first set of LC_ALL, LC_CTYPE, LANG
// ("zh_CN.GBK" -> GBK, "en_US.UTF-8" -> UTF-8; a name without a codeset asks the installed
// locale), and UTF-8 for C, POSIX or nothing set.
// Characters the target code page cannot hold become its default character "?" (U+FFFD in
// UTF-8); bytes that form no character become U+FFFD. A code page iconv does not know makes the
// conversion impossible: the result is empty (ws2sEx/s2wsEx throw ConversionError).
#include <stdexcept>
#include <string>
#include <vector>

#include "zemora/export.h"

namespace Zemora {

// Code page numbers accepted by str2wstr/wstr2str: 0 (and 3, the thread's) is the ANSI code page,
// 65001 is UTF-8, 936 GBK, 54936 GB18030, 20127 ASCII, 28591-28599 ISO-8859-1 to -9 (and a few
// more); any other number n is tried as iconv's "CPn" (CP1252, CP932, ...).
constexpr unsigned kCodePageAnsi = 0;
constexpr unsigned kCodePageUtf8 = 65001;

// Raised by ws2sEx/s2wsEx when the conversion cannot be set up (unknown code page) or fails.
class ZEM_EXPORT ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Name of the ANSI code page as iconv knows it ("UTF-8", "GBK", ...).
ZEM_EXPORT std::string AnsiCodePageName();

ZEM_EXPORT void Unicode_to_UTF8(const wchar_t* src, size_t len, std::string& dst);
ZEM_EXPORT std::string Unicode_to_UTF8(const std::wstring& src);
ZEM_EXPORT void UTF8_to_Unicode(const char* src, size_t len, std::wstring& dst);
ZEM_EXPORT std::wstring UTF8_to_Unicode(const std::string& src);
ZEM_EXPORT void Unicode_to_ANSI(const wchar_t* src, size_t len, std::string& dst);
ZEM_EXPORT std::string Unicode_to_ANSI(const std::wstring& src);
ZEM_EXPORT void ANSI_to_Unicode(const char* src, size_t len, std::wstring& dst);
ZEM_EXPORT std::wstring ANSI_to_Unicode(const std::string& src);
ZEM_EXPORT void ANSI_to_UTF8(const char* src, size_t len, std::string& dst);
ZEM_EXPORT std::string ANSI_to_UTF8(const std::string& src);
ZEM_EXPORT void UTF8_to_ANSI(const char* src, size_t len, std::string& dst);
ZEM_EXPORT std::string UTF8_to_ANSI(const std::string& src);

// Up to the first NUL; throw ConversionError when the conversion cannot be done.
ZEM_EXPORT std::string ws2sEx(const std::wstring& src);
ZEM_EXPORT std::wstring s2wsEx(const std::string& src);
// Up to the first NUL, in the given code page; empty on any failure.
ZEM_EXPORT std::wstring str2wstr(const std::string& src, unsigned codePage);
ZEM_EXPORT std::string wstr2str(const std::wstring& src, unsigned codePage);

// Copy without leading and trailing spaces (not tabs); a text of spaces only comes back as it is.
ZEM_EXPORT std::string NormalizeString(std::string& src);
ZEM_EXPORT std::wstring NormalizeWstring(std::wstring& src);
// Removes leading and trailing spaces and tabs in place. A kept part shorter than 1 024 units
// ends at its first NUL; a longer one is kept whole (never cut).
ZEM_EXPORT void StrTrimAndTab(std::string& text);
ZEM_EXPORT void StrTrimAndTab(std::wstring& text);
// Copy without any space or tab, up to the first NUL.
ZEM_EXPORT std::string StrMidSPaceErase(std::string& src);
// The pieces followed by a separator, each trimmed with StrTrimAndTab: "a,,b,c" at "," gives
// "a", "" and "b" (text after the last separator is not returned). An empty separator gives an
// empty list.
ZEM_EXPORT std::vector<std::string> StrSplit(const std::string& text, const std::string& separator);
ZEM_EXPORT std::vector<std::wstring> StrSplit(const std::wstring& text,
                                                const std::wstring& separator);

// printf-style trace, cut at 4 095 characters: the text goes to the trace sink and into one glog
// INFO record "in function[Zemora::OutputDebugPrintf], <text> ".
ZEM_EXPORT void OutputDebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Zemora
