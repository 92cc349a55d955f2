#pragma once
// The one place that talks to iconv and the C library's locale data. Encodings are named as iconv
// knows them ("UTF-8", "GBK").
#include <string>
#include <string_view>

namespace Zemora::detail {

// Narrow bytes in `encoding` to wide text. Bytes that do not form a character become U+FFFD
// (one per maximal invalid part). False when iconv does not know the encoding; dst is then empty.
bool DecodeToWide(std::string_view src, const std::string& encoding, std::wstring& dst);

// Wide text to narrow bytes in `encoding`. A character the encoding cannot hold becomes "?"
// (U+FFFD for UTF-8). False when iconv does not know the encoding; dst is then empty.
bool EncodeFromWide(std::wstring_view src, const std::string& encoding, std::string& dst);

// "utf8", "UTF_8", ... become "UTF-8"; other names are kept as given (iconv ignores case).
std::string CanonicalEncodingName(const std::string& name);

// The codeset a locale name carries ("zh_CN.GBK@x" -> "GBK"), or what the installed locale of
// that name reports when it has none; UTF-8 for C, POSIX or an unknown locale. The process locale
// is never touched.
std::string LocaleCodeset(const char* locale);

}  // namespace Zemora::detail
