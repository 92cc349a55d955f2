/*
 * Converts text between wide strings, UTF-8 and the ANSI code page, and offers trim, split and
 * trace helpers for narrow and wide strings. Every conversion ends in detail::EncodeFromWide or
 * detail::DecodeToWide with an iconv encoding name. AnsiCodePageName works out the ANSI name again
 * on each call from the environment, so a change to ZEMORA_ANSI_CODEPAGE or the locale variables
 * applies to the next conversion. Pointer overloads clear their output first and leave it empty
 * for a null or zero-length source. Narrow-to-narrow conversions pass through wide text.
 */
#include "zemora/code_page.h"

#include <glog/logging.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "iconv_converter.h"
#include "zemora/sinks.h"

namespace Zemora {
namespace {

constexpr size_t kTrimBufferUnits = 1024;
constexpr size_t kTraceBufferBytes = 4096;

// An unset variable and one set to "" count the same, so an empty LC_ALL falls through to the next
// name.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Windows-style code page numbers; anything not listed is tried as iconv's "CPn".
struct CodePageName {
  unsigned number;
  const char* name;
};
constexpr CodePageName kCodePageNames[] = {
    {65001, "UTF-8"},      {936, "GBK"},           {54936, "GB18030"},     {20127, "ASCII"},
    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {20866, "KOI8-R"},
    {21866, "KOI8-U"},     {20932, "EUC-JP"},      {51949, "EUC-KR"},
};

// Code pages kCodePageAnsi and 3 both give the current ANSI name. A listed number maps to its name
// (936 -> "GBK"), and any other becomes "CP" plus its digits (1252 -> "CP1252").
std::string CodePageToEncoding(unsigned codePage) {
  if (codePage == kCodePageAnsi || codePage == 3 /* the thread's ANSI code page */) {
    return AnsiCodePageName();
  }
  for (const auto& entry : kCodePageNames) {
    if (entry.number == codePage) return entry.name;
  }
  return "CP" + std::to_string(codePage);
}

template <typename Char>
std::basic_string<Char> UpToNul(const std::basic_string<Char>& text) {
  const size_t nul = text.find(Char(0));
  return nul == std::basic_string<Char>::npos ? text : text.substr(0, nul);
}

template <typename Char>
void TrimAndTab(std::basic_string<Char>& text) {
  // The count of 2 in the calls below makes only space and tab blanks; the trailing NUL just ends
  // the array.
  const Char blanks[] = {Char(' '), Char('\t'), Char(0)};
  const size_t first = text.find_first_not_of(blanks, 0, 2);
  if (first == std::basic_string<Char>::npos) {
    text.clear();
    return;
  }
  const size_t last = text.find_last_not_of(blanks, std::basic_string<Char>::npos, 2);
  // last always exists once first does, because the text holds a non-blank: "  ab\t" keeps "ab".
  std::basic_string<Char> kept = text.substr(first, last - first + 1);
  // Short texts come back as a NUL-terminated text, so they end at an inner NUL; a kept part too
  // long for the 1 023-unit work buffer is kept whole rather than cut.
  if (kept.size() < kTrimBufferUnits) kept = UpToNul(kept);
  text = std::move(kept);
}

template <typename Char>
std::basic_string<Char> Normalize(const std::basic_string<Char>& src) {
  // Only spaces count here, not tabs, and a text made only of spaces comes back unchanged rather
  // than emptied.
  const size_t first = src.find_first_not_of(Char(' '));
  if (first == std::basic_string<Char>::npos) return src;
  const size_t last = src.find_last_not_of(Char(' '));
  return src.substr(first, last - first + 1);
}

template <typename Char>
std::vector<std::basic_string<Char>> Split(const std::basic_string<Char>& text,
                                           const std::basic_string<Char>& separator) {
  std::vector<std::basic_string<Char>> pieces;
  // Only text that a separator closes becomes a piece, and each piece is trimmed of spaces and
  // tabs: "a, b,c" split on "," gives {"a", "b"}. An empty text or separator gives no pieces.
  if (text.empty() || separator.empty()) return pieces;
  size_t pos = 0;
  for (;;) {
    const size_t found = text.find(separator, pos);
    if (found == std::basic_string<Char>::npos) break;
    std::basic_string<Char> piece = text.substr(pos, found - pos);
    TrimAndTab(piece);
    pieces.push_back(std::move(piece));
    pos = found + separator.size();
  }
  return pieces;
}

}  // namespace

std::string AnsiCodePageName() {
  // A number in ZEMORA_ANSI_CODEPAGE goes through the code page table ("936" -> GBK).
  // kCodePageAnsi and 3 are refused there because CodePageToEncoding would call back into this
  // function. Those values, and text such as "936x" or a name, go to CanonicalEncodingName
  // instead.
  if (const char* forced = NonEmptyEnv("ZEMORA_ANSI_CODEPAGE")) {
    char* end = nullptr;
    const unsigned long number = std::strtoul(forced, &end, 10);
    if (end != forced && *end == '\0' && number != kCodePageAnsi && number != 3) {
      return CodePageToEncoding(static_cast<unsigned>(number));
    }
    return detail::CanonicalEncodingName(forced);
  }
  // The order follows POSIX locale precedence: LC_ALL, then LC_CTYPE, then LANG. Only the first
  // non-empty one is read, and UTF-8 is used when none is set.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (const char* locale = NonEmptyEnv(name)) return detail::LocaleCodeset(locale);
  }
  return "UTF-8";
}

void Unicode_to_UTF8(const wchar_t* src, size_t len, std::string& dst) {
  dst.clear();
  if (src == nullptr || len == 0) return;
  detail::EncodeFromWide(std::wstring_view(src, len), "UTF-8", dst);
}

std::string Unicode_to_UTF8(const std::wstring& src) {
  std::string dst;
  if (!src.empty()) Unicode_to_UTF8(src.data(), src.size(), dst);
  return dst;
}

void UTF8_to_Unicode(const char* src, size_t len, std::wstring& dst) {
  dst.clear();
  if (src == nullptr || len == 0) return;
  detail::DecodeToWide(std::string_view(src, len), "UTF-8", dst);
}

std::wstring UTF8_to_Unicode(const std::string& src) {
  std::wstring dst;
  if (!src.empty()) UTF8_to_Unicode(src.data(), src.size(), dst);
  return dst;
}

void Unicode_to_ANSI(const wchar_t* src, size_t len, std::string& dst) {
  dst.clear();
  if (src == nullptr || len == 0) return;
  detail::EncodeFromWide(std::wstring_view(src, len), AnsiCodePageName(), dst);
}

std::string Unicode_to_ANSI(const std::wstring& src) {
  std::string dst;
  if (!src.empty()) Unicode_to_ANSI(src.data(), src.size(), dst);
  return dst;
}

void ANSI_to_Unicode(const char* src, size_t len, std::wstring& dst) {
  dst.clear();
  if (src == nullptr || len == 0) return;
  detail::DecodeToWide(std::string_view(src, len), AnsiCodePageName(), dst);
}

std::wstring ANSI_to_Unicode(const std::string& src) {
  std::wstring dst;
  if (!src.empty()) ANSI_to_Unicode(src.data(), src.size(), dst);
  return dst;
}

// The source is decoded from the ANSI code page into wide text and then encoded as UTF-8;
// UTF8_to_ANSI below does the reverse.
void ANSI_to_UTF8(const char* src, size_t len, std::string& dst) {
  std::wstring wide;
  ANSI_to_Unicode(src, len, wide);
  Unicode_to_UTF8(wide.data(), wide.size(), dst);
}

std::string ANSI_to_UTF8(const std::string& src) {
  std::string dst;
  if (!src.empty()) ANSI_to_UTF8(src.data(), src.size(), dst);
  return dst;
}

void UTF8_to_ANSI(const char* src, size_t len, std::string& dst) {
  std::wstring wide;
  UTF8_to_Unicode(src, len, wide);
  Unicode_to_ANSI(wide.data(), wide.size(), dst);
}

std::string UTF8_to_ANSI(const std::string& src) {
  std::string dst;
  if (!src.empty()) UTF8_to_ANSI(src.data(), src.size(), dst);
  return dst;
}

// Unlike the overloads above, this cuts the text at its first NUL and throws ConversionError
// naming the encoding when the conversion fails.
std::string ws2sEx(const std::wstring& src) {
  const std::wstring text = UpToNul(src);
  const std::string encoding = AnsiCodePageName();
  std::string dst;
  if (!detail::EncodeFromWide(text, encoding, dst)) {
    throw ConversionError("cannot convert wide text to the ANSI code page \"" + encoding + "\"");
  }
  return dst;
}

std::wstring s2wsEx(const std::string& src) {
  const std::string text = UpToNul(src);
  const std::string encoding = AnsiCodePageName();
  std::wstring dst;
  if (!detail::DecodeToWide(text, encoding, dst)) {
    throw ConversionError("cannot convert text in the ANSI code page \"" + encoding +
                          "\" to wide text");
  }
  return dst;
}

// A failed conversion gives an empty string, and both input and output are cut at their first NUL.
std::wstring str2wstr(const std::string& src, unsigned codePage) {
  std::wstring dst;
  if (src.empty()) return dst;
  if (!detail::DecodeToWide(UpToNul(src), CodePageToEncoding(codePage), dst)) return {};
  return UpToNul(dst);
}

std::string wstr2str(const std::wstring& src, unsigned codePage) {
  std::string dst;
  if (src.empty()) return dst;
  if (!detail::EncodeFromWide(UpToNul(src), CodePageToEncoding(codePage), dst)) return {};
  return UpToNul(dst);
}

std::string NormalizeString(std::string& src) { return Normalize(src); }

std::wstring NormalizeWstring(std::wstring& src) { return Normalize(src); }

void StrTrimAndTab(std::string& text) { TrimAndTab(text); }

void StrTrimAndTab(std::wstring& text) { TrimAndTab(text); }

// Drops every space and tab, not only those at the ends, and stops at the first NUL: " a b\t\0c"
// gives "ab".
std::string StrMidSPaceErase(std::string& src) {
  std::string kept;
  kept.reserve(src.size());
  for (char c : src) {
    if (c == '\0') break;
    if (c != ' ' && c != '\t') kept += c;
  }
  return kept;
}

std::vector<std::string> StrSplit(const std::string& text, const std::string& separator) {
  return Split(text, separator);
}

std::vector<std::wstring> StrSplit(const std::wstring& text, const std::wstring& separator) {
  return Split(text, separator);
}

// The formatted text is cut to 4095 bytes by the buffer and also at any NUL; a null format sends
// an empty line. The text goes to the trace sink and to glog, so it reaches the log even when the
// trace sink discards it.
void OutputDebugPrintf(const char* format, ...) {
  char buffer[kTraceBufferBytes] = {};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
  }
  const std::string text(buffer);
  EmitTrace(text);
  google::LogMessage(__FILE__, __LINE__).stream()
      << "in function[Zemora::OutputDebugPrintf], " << text << " ";
}

}  // namespace Zemora
