/*
 * Converts between narrow bytes in a named encoding and wide strings, and works out which codeset
 * a locale name stands for. UTF-8 goes through DecodeUtf8 and EncodeUtf8. Every other encoding
 * opens an iconv descriptor per call, held by IconvHandle so it is closed on every return path.
 * Both iconv loops convert into a buffer they grow on E2BIG and put a substitute in place of bad
 * input before going on. They end with a null-input call that flushes shift state.
 */
#include "iconv_converter.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Zemora::detail {
namespace {

// wchar_t is UTF-32 in host order on Linux; glibc names that form "WCHAR_T".
constexpr const char* kWideEncoding = "WCHAR_T";
constexpr wchar_t kReplacementChar = 0xFFFD;

// Owns one iconv descriptor; copying is deleted so the descriptor is closed exactly once.
class IconvHandle {
 public:
  IconvHandle(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~IconvHandle() {
    if (valid()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open reports failure as (iconv_t)-1
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// UTF-8 is decoded and encoded here rather than by iconv: glibc's converter accepts values past
// U+10FFFF, which are not characters.
bool IsUtf8(const std::string& encoding) {
  // Dashes and underscores are dropped and ASCII letters upper-cased, so "utf-8", "UTF_8" and
  // "utf8" all fold to "UTF8".
  std::string folded;
  for (char c : encoding) {
    if (c != '-' && c != '_') folded += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return folded == "UTF8";
}

// Length of the maximal invalid part of a UTF-8 sequence starting at p (at least 1), so that a
// truncated sequence counts as one bad character, as Unicode recommends.
size_t Utf8InvalidLength(const unsigned char* p, size_t left) {
  const unsigned char lead = p[0];
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // After E0 the second byte must be at least A0, which rules out overlong forms; after ED it
    // must be at most 9F, which rules out surrogates.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    // F0 needs a second byte of 90 or more (no overlong forms) and F4 one of 8F or less, which
    // keeps values at or below U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  // Counts the lead plus each following byte that fits its range; only the first continuation byte
  // has the narrowed bounds. For example, E0 80 stops at once and returns 1, so the 80 is judged
  // on its own next round.
  while (n <= need && n < left) {
    const unsigned char c = p[n];
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  return n;
}

void DecodeUtf8(std::string_view src, std::wstring& dst) {
  dst.reserve(src.size());
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  size_t left = src.size();
  while (left > 0) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      dst += static_cast<wchar_t>(lead);
      ++p;
      --left;
      continue;
    }
    const size_t bad = Utf8InvalidLength(p, left);
    // The sequence is whole only when every expected continuation byte checked out (bad == need);
    // a shorter run yields one U+FFFD and skips just that run.
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (bad < need || need > left) {
      dst += kReplacementChar;
      p += bad;
      left -= bad;
      continue;
    }
    // For example, C3 A9 gives (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xC0 | 0x29 = 0xE9.
    char32_t value = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < need; ++i) value = (value << 6) | (p[i] & 0x3F);
    dst += static_cast<wchar_t>(value);
    p += need;
    left -= need;
  }
}

void EncodeUtf8(std::wstring_view src, std::string& dst) {
  dst.reserve(src.size());
  for (wchar_t c : src) {
    char32_t value = static_cast<char32_t>(c);
    // Surrogates and values past U+10FFFF cannot be encoded, so they become U+FFFD, which then
    // takes the three-byte branch.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = kReplacementChar;
    if (value < 0x80) {
      dst += static_cast<char>(value);
    } else if (value < 0x800) {
      dst += static_cast<char>(0xC0 | (value >> 6));
      dst += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
      dst += static_cast<char>(0xE0 | (value >> 12));
      dst += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
      dst += static_cast<char>(0x80 | (value & 0x3F));
    } else {
      dst += static_cast<char>(0xF0 | (value >> 18));
      dst += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
      dst += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
      dst += static_cast<char>(0x80 | (value & 0x3F));
    }
  }
}

}  // namespace

bool DecodeToWide(std::string_view src, const std::string& encoding, std::wstring& dst) {
  dst.clear();
  if (IsUtf8(encoding)) {
    DecodeUtf8(src, dst);
    return true;
  }
  IconvHandle cd(kWideEncoding, encoding);
  if (!cd.valid()) return false;

  // Starts with room for one wide unit per input byte plus a little; the buffer grows whenever
  // iconv reports E2BIG or put finds it full.
  std::wstring out(src.size() + 4, L'\0');
  size_t used = 0;  // wide units written
  char* in = const_cast<char*>(src.data());
  size_t inLeft = src.size();

  auto grow = [&] { out.resize(out.size() * 2 + 16); };
  auto put = [&](wchar_t c) {
    if (used == out.size()) grow();
    out[used++] = c;
  };

  for (;;) {
    char* outPtr = reinterpret_cast<char*>(out.data() + used);
    size_t outLeft = (out.size() - used) * sizeof(wchar_t);
    // With no input left, a call with a null input flushes any shift state.
    const bool flushing = inLeft == 0;
    const size_t rc = flushing ? iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft)
                               : iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    // iconv moved outPtr and shrank outLeft; turning the unused bytes back into wide units gives
    // how much of out is filled, and the next call starts at out.data() + used.
    used = out.size() - outLeft / sizeof(wchar_t);
    if (rc != static_cast<size_t>(-1)) {
      if (flushing) break;
      continue;
    }
    // iconv has already consumed what fit, so after growing, the loop resumes from in without
    // converting anything twice.
    if (errno == E2BIG) {
      grow();
    } else if (errno == EILSEQ) {
      put(kReplacementChar);
      // Skips one byte of the bad sequence and resets the descriptor's shift state before the rest
      // is tried.
      ++in;
      --inLeft;
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    } else if (errno == EINVAL) {
      // Input ends inside a character.
      put(kReplacementChar);
      in += inLeft;
      inLeft = 0;
    } else {
      return false;
    }
  }
  out.resize(used);
  dst = std::move(out);
  return true;
}

bool EncodeFromWide(std::wstring_view src, const std::string& encoding, std::string& dst) {
  dst.clear();
  if (IsUtf8(encoding)) {
    EncodeUtf8(src, dst);
    return true;
  }
  IconvHandle cd(encoding, kWideEncoding);
  if (!cd.valid()) return false;

  // Two bytes per wide character as a first guess; encodings that need more grow the buffer on
  // E2BIG.
  std::string out(src.size() * 2 + 8, '\0');
  size_t used = 0;
  char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(src.data()));
  size_t inLeft = src.size() * sizeof(wchar_t);

  for (;;) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    const bool flushing = inLeft == 0;
    const size_t rc = flushing ? iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft)
                               : iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<size_t>(-1)) {
      if (flushing) break;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 16);
    } else if (errno == EILSEQ || errno == EINVAL) {
      // Unrepresentable (or invalid) character: the code page's default character instead.
      if (used == out.size()) out.resize(out.size() * 2 + 16);
      out[used++] = '?';
      // After writing the substitute, drops one wide character, or fewer bytes only when a
      // trailing partial unit is all that remains.
      const size_t skip = inLeft < sizeof(wchar_t) ? inLeft : sizeof(wchar_t);
      in += skip;
      inLeft -= skip;
    } else {
      return false;
    }
  }
  out.resize(used);
  dst = std::move(out);
  return true;
}

std::string CanonicalEncodingName(const std::string& name) { return IsUtf8(name) ? "UTF-8" : name; }

std::string LocaleCodeset(const char* locale) {
  const std::string name(locale);
  // C and POSIX are treated as UTF-8 rather than as the ASCII codeset they report.
  if (name == "C" || name == "POSIX") return "UTF-8";
  const size_t dot = name.find('.');
  if (dot != std::string::npos) {
    // A modifier after '@' is not part of the codeset: "de_DE.utf8@euro" takes the 4 bytes "utf8",
    // which become "UTF-8".
    const size_t at = name.find('@', dot);
    std::string codeset =
        name.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
    if (!codeset.empty()) return CanonicalEncodingName(codeset);
  }
  // With no codeset in the name, the C library is asked through a private locale object, so the
  // process locale stays as it is; a name the system cannot load gives UTF-8.
  locale_t loc = newlocale(LC_CTYPE_MASK, locale, nullptr);
  if (loc == nullptr) return "UTF-8";
  std::string codeset = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  // ANSI_X3.4-1968 is glibc's name for plain ASCII; it is mapped to UTF-8 like C and POSIX.
  if (codeset.empty() || codeset == "ANSI_X3.4-1968") return "UTF-8";
  return CanonicalEncodingName(codeset);
}

}  // namespace Zemora::detail
