/*
 * Tests the conversions between wide strings, UTF-8 and an "ANSI" code page. The code page name
 * comes from ZEMORA_ANSI_CODEPAGE, else from the locale variables, and is looked up again on every
 * call. The string helpers for trimming, blank removal and splitting are tested too, as is
 * OutputDebugPrintf, which sends text both to a trace sink and to a glog INFO record. Variables
 * are set through EnvGuard in each test.
 */
#include "zemora/code_page.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "env_guard.h"
#include "log_capture.h"
#include "zemora/sinks.h"
#include "sink_capture.h"

using namespace std::string_literals;

namespace {

// "下载完成" in GBK.
const std::string kGbkDone = "\xCF\xC2\xD4\xD8\xCD\xEA\xB3\xC9";
// The same text as kGbkDone; the round-trip tests show the three constants match.
const std::wstring kWideDone = L"\u4E0B\u8F7D\u5B8C\u6210";
const std::string kUtf8Done = "\xE4\xB8\x8B\xE8\xBD\xBD\xE5\xAE\x8C\xE6\x88\x90";

class AnsiCodePage : public ::testing::Test {
 protected:
  void UseAnsi(const char* name) { env_.Set("ZEMORA_ANSI_CODEPAGE", name); }
  EnvGuard env_;
};

// Order of precedence: the override, then LC_ALL, LC_CTYPE and LANG, with empty values skipped.
// The codeset after '.' is used, any '@' modifier dropped, and "C", "POSIX" or nothing at all give
// UTF-8.
TEST_F(AnsiCodePage, NameFollowsOverrideThenLocaleVariables) {
  struct Case {
    const char* override_;
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "UTF-8"},
      {nullptr, nullptr, nullptr, "C", "UTF-8"},
      {nullptr, nullptr, nullptr, "POSIX", "UTF-8"},
      {nullptr, nullptr, nullptr, "en_US.UTF-8", "UTF-8"},
      {nullptr, nullptr, nullptr, "en_US.utf8", "UTF-8"},
      {nullptr, nullptr, nullptr, "zh_CN.GBK", "GBK"},
      {nullptr, nullptr, nullptr, "de_DE.ISO-8859-15@euro", "ISO-8859-15"},
      {nullptr, nullptr, "zh_CN.GBK", "en_US.UTF-8", "GBK"},
      {nullptr, "C", "zh_CN.GBK", "en_US.UTF-8", "UTF-8"},
      {nullptr, "", "", "zh_CN.GB18030", "GB18030"},
      {"GBK", "C", nullptr, "en_US.UTF-8", "GBK"},
      {"936", nullptr, nullptr, nullptr, "GBK"},
      {"65001", nullptr, nullptr, "zh_CN.GBK", "UTF-8"},
      {"1252", nullptr, nullptr, nullptr, "CP1252"},
      {"", nullptr, nullptr, "zh_CN.GBK", "GBK"},
  };
  for (const Case& c : cases) {
    // A fresh guard for each case, so that a null field means the variable is not set.
    EnvGuard env;
    env.Set("ZEMORA_ANSI_CODEPAGE", c.override_);
    env.Set("LC_ALL", c.lcAll);
    env.Set("LC_CTYPE", c.lcCtype);
    env.Set("LANG", c.lang);
    EXPECT_EQ(Zemora::AnsiCodePageName(), c.expected)
        << "override=" << (c.override_ ? c.override_ : "-")
        << " LC_ALL=" << (c.lcAll ? c.lcAll : "-") << " LC_CTYPE=" << (c.lcCtype ? c.lcCtype : "-")
        << " LANG=" << (c.lang ? c.lang : "-");
  }
}

TEST_F(AnsiCodePage, GbkRoundTripsAndUnknownCharacterBecomesDefault) {
  UseAnsi("GBK");
  EXPECT_EQ(Zemora::Unicode_to_ANSI(kWideDone), kGbkDone);
  EXPECT_EQ(Zemora::ANSI_to_Unicode(kGbkDone), kWideDone);
  EXPECT_EQ(Zemora::ANSI_to_UTF8(kGbkDone), kUtf8Done);
  EXPECT_EQ(Zemora::UTF8_to_ANSI(kUtf8Done), kGbkDone);
  EXPECT_EQ(Zemora::ws2sEx(kWideDone), kGbkDone);
  EXPECT_EQ(Zemora::s2wsEx(kGbkDone), kWideDone);

  // GBK holds neither Hangul nor characters outside the BMP.
  EXPECT_EQ(Zemora::Unicode_to_ANSI(L"a\uD55Cb\U0001F600c"), "a?b?c");
  EXPECT_EQ(Zemora::UTF8_to_ANSI("\xED\x95\x9C"), "?");
  EXPECT_EQ(Zemora::ws2sEx(L"x\uD55C"), "x?");
  // An explicit code page number, 936, converts as GBK.
  EXPECT_EQ(Zemora::wstr2str(L"\uD55C\u4E0B", 936), "?\xCF\xC2");
}

TEST_F(AnsiCodePage, ReadEachTimeSoAChangeTakesEffect) {
  UseAnsi("GBK");
  EXPECT_EQ(Zemora::Unicode_to_ANSI(L"\u4E0B"), "\xCF\xC2");
  UseAnsi("UTF-8");
  EXPECT_EQ(Zemora::Unicode_to_ANSI(L"\u4E0B"), "\xE4\xB8\x8B");
}

TEST_F(AnsiCodePage, InvalidGbkBytesBecomeReplacementCharacters) {
  UseAnsi("GBK");
  // 0xFF is never a GBK byte; a lead byte at the very end has no trail.
  EXPECT_EQ(Zemora::ANSI_to_Unicode("a\xFF"
                                    "b\xCF"s),
            L"a\uFFFDb\uFFFD");
}

TEST_F(AnsiCodePage, UnknownCodePageGivesEmptyOrThrows) {
  UseAnsi("NO-SUCH-CODEPAGE");
  // The plain forms return empty text for an unknown code page, while the Ex forms throw
  // ConversionError.
  EXPECT_EQ(Zemora::Unicode_to_ANSI(L"abc"), "");
  EXPECT_EQ(Zemora::ANSI_to_Unicode("abc"), L"");
  EXPECT_EQ(Zemora::str2wstr("abc", Zemora::kCodePageAnsi), L"");
  EXPECT_THROW(Zemora::ws2sEx(L"abc"), Zemora::ConversionError);
  EXPECT_THROW(Zemora::s2wsEx("abc"), Zemora::ConversionError);

  // An unknown numeric code page gives empty text as well.
  EXPECT_EQ(Zemora::str2wstr("abc", 12345), L"");
  EXPECT_EQ(Zemora::wstr2str(L"abc", 12345), "");
}

TEST(Utf8Conversion, RoundTripsEveryPlane) {
  const std::wstring cases[] = {
      L"plain ascii",
      kWideDone,
      L"caf\u00E9 \u20AC \U0001F600 \U0010FFFF",
      L"a\0b\0"s,
      std::wstring(5000, L'\u4E2D'),
  };
  for (const std::wstring& wide : cases) {
    const std::string utf8 = Zemora::Unicode_to_UTF8(wide);
    EXPECT_EQ(Zemora::UTF8_to_Unicode(utf8), wide);
  }
  EXPECT_EQ(Zemora::Unicode_to_UTF8(kWideDone), kUtf8Done);
  EXPECT_EQ(Zemora::Unicode_to_UTF8(L"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Utf8Conversion, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       L"a\uFFFDb"},
      {"\xE4\xB8", L"\uFFFD"},  // cut at the end
      {"\xE4\xB8"
       "A",
       L"\uFFFDA"},                                       // cut in the middle: one bad character
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong form
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\x80"
       "x\xE4\xB8\x8B",
       L"\uFFFDx\u4E0B"},
  };
  for (const Case& c : cases) {
    // The size is printed instead of the bytes, which need not be printable.
    EXPECT_EQ(Zemora::UTF8_to_Unicode(c.utf8), c.wide) << "input bytes: " << c.utf8.size();
  }
  // A wide value that is no character comes out as U+FFFD in UTF-8.
  EXPECT_EQ(Zemora::Unicode_to_UTF8(std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x"),
            "\xEF\xBF\xBDx");
  // 0x110000 lies beyond the Unicode range and is replaced.
  EXPECT_EQ(Zemora::Unicode_to_UTF8(std::wstring(1, static_cast<wchar_t>(0x110000))),
            "\xEF\xBF\xBD");
}

TEST(BufferForms, ConvertExactlyTheGivenLengthIncludingNuls) {
  const std::string withNul = "ab\0cd"s;
  std::wstring wide = L"old";
  // The pointer-and-length forms convert exactly that many bytes, embedded NULs included, and
  // overwrite the destination.
  Zemora::UTF8_to_Unicode(withNul.data(), withNul.size(), wide);
  EXPECT_EQ(wide, L"ab\0cd"s);
  EXPECT_EQ(Zemora::UTF8_to_Unicode(withNul), L"ab\0cd"s);
  EXPECT_EQ(Zemora::Unicode_to_UTF8(L"ab\0cd"s), withNul);

  Zemora::UTF8_to_Unicode(withNul.data(), 2, wide);
  EXPECT_EQ(wide, L"ab");

  // A null source or a zero length empties the destination.
  Zemora::UTF8_to_Unicode(nullptr, 5, wide);
  EXPECT_EQ(wide, L"");
  std::string narrow = "old";
  Zemora::Unicode_to_UTF8(L"x", 0, narrow);
  EXPECT_EQ(narrow, "");
  narrow = "old";
  Zemora::ANSI_to_UTF8(nullptr, 0, narrow);
  EXPECT_EQ(narrow, "");
}

TEST(CodePageConversion, StopAtTheFirstNul) {
  EnvGuard env;
  env.Set("ZEMORA_ANSI_CODEPAGE", "GBK");
  // Unlike the buffer forms, these end at the first NUL.
  EXPECT_EQ(Zemora::str2wstr("ab\0cd"s, Zemora::kCodePageUtf8), L"ab");
  EXPECT_EQ(Zemora::wstr2str(L"ab\0cd"s, Zemora::kCodePageUtf8), "ab");
  EXPECT_EQ(Zemora::ws2sEx(L"ab\0cd"s), "ab");
  EXPECT_EQ(Zemora::s2wsEx("ab\0cd"s), L"ab");
  EXPECT_EQ(Zemora::str2wstr("\0cd"s, Zemora::kCodePageUtf8), L"");
  // Empty input gives empty output even for an unknown code page.
  EXPECT_EQ(Zemora::str2wstr("", 12345), L"");

  EXPECT_EQ(Zemora::str2wstr(kGbkDone, Zemora::kCodePageAnsi), kWideDone);
  EXPECT_EQ(Zemora::str2wstr(kGbkDone, 936), kWideDone);
  EXPECT_EQ(Zemora::str2wstr(kUtf8Done, Zemora::kCodePageUtf8), kWideDone);
  EXPECT_EQ(Zemora::wstr2str(kWideDone, Zemora::kCodePageUtf8), kUtf8Done);
  EXPECT_EQ(Zemora::wstr2str(L"\u00E9", 1252), "\xE9");
  EXPECT_EQ(Zemora::str2wstr("\x80", 1252), L"\u20AC");
  EXPECT_EQ(Zemora::str2wstr("a\xFF", Zemora::kCodePageUtf8), L"a\uFFFD");
}

TEST(NormalizeString, TrimsSpacesOnly) {
  // Only spaces are trimmed, and tabs stop the trim; input made only of spaces comes back
  // unchanged instead of empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"   ", "   "},   {"  a b  ", "a b"},
      {"\ta\t", "\ta\t"}, {" \tx ", "\tx"}, {"x", "x"},
  };
  for (auto [input, expected] : cases) {
    EXPECT_EQ(Zemora::NormalizeString(input), expected) << "[" << input << "]";
    std::wstring wide(input.begin(), input.end());
    EXPECT_EQ(Zemora::NormalizeWstring(wide), std::wstring(expected.begin(), expected.end()));
  }
  // The argument is copied, so the caller's string keeps its spaces.
  std::string unchanged = "  a  ";
  Zemora::NormalizeString(unchanged);
  EXPECT_EQ(unchanged, "  a  ");
}

TEST(StrTrimAndTab, TrimsSpacesAndTabsInPlace) {
  const std::pair<std::string, std::string> cases[] = {
      {"\t abc\t", "abc"},  {" \t \t", ""},        {"", ""},
      {"a \t b", "a \t b"}, {"  ab\0cd  "s, "ab"},  // the kept text ends at an inner NUL
      {"x", "x"},
  };
  for (const auto& [input, expected] : cases) {
    std::string narrow = input;
    Zemora::StrTrimAndTab(narrow);
    EXPECT_EQ(narrow, expected) << "[" << input << "]";
    std::wstring wide(input.begin(), input.end());
    Zemora::StrTrimAndTab(wide);
    EXPECT_EQ(wide, std::wstring(expected.begin(), expected.end()));
  }
}

TEST(StrTrimAndTab, LongTextIsKeptWhole) {
  // Lengths at and past 1024 show the text is not cut to a fixed buffer.
  for (size_t length : {1023u, 1024u, 5000u}) {
    const std::string body = "a" + std::string(length - 2, 'b') + "c";
    std::string narrow = " \t" + body + "\t ";
    Zemora::StrTrimAndTab(narrow);
    EXPECT_EQ(narrow, body) << length;
    std::wstring wide = L"\t " + std::wstring(body.begin(), body.end()) + L" ";
    Zemora::StrTrimAndTab(wide);
    EXPECT_EQ(wide.size(), length);
  }
}

TEST(StrMidSPaceErase, RemovesEveryBlank) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b\tc", "abc"},
      {" \t ", ""},
      {"", ""},
      {" x y \0z"s, "xy"},
  };
  for (auto [input, expected] : cases) {
    EXPECT_EQ(Zemora::StrMidSPaceErase(input), expected);
  }
}

TEST(StrSplit, ReturnsTrimmedPiecesFollowedByASeparator) {
  struct Case {
    std::string text;
    std::string separator;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b"}},
      {"a,,b,", ",", {"a", "", "b"}},
      {"abc", ",", {}},
      {"", ",", {}},
      {",", ",", {""}},
      {" a \t, b\t,c", ",", {"a", "b"}},
      {"key::value::", "::", {"key", "value"}},
      {"a:::b::", "::", {"a", ":b"}},
      {"a,b,", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Zemora::StrSplit(c.text, c.separator), c.pieces)
        << "[" << c.text << "] at [" << c.separator << "]";
    std::vector<std::wstring> widePieces;
    for (const auto& piece : c.pieces) widePieces.emplace_back(piece.begin(), piece.end());
    EXPECT_EQ(Zemora::StrSplit(std::wstring(c.text.begin(), c.text.end()),
                               std::wstring(c.separator.begin(), c.separator.end())),
              widePieces);
  }
  // A multi-byte separator works the same way in the wide form.
  EXPECT_EQ(Zemora::StrSplit(L"\u4E0B\uFF0C\u8F7D\uFF0C", L"\uFF0C"),
            (std::vector<std::wstring>{L"\u4E0B", L"\u8F7D"}));
}

class OutputDebugPrintfTest : public ::testing::Test {
 protected:
  // Collects what the library sends to its trace output.
  corvane_test::SinkCapture sinks_;
};

TEST_F(OutputDebugPrintfTest, FormatsToTraceAndInfoRecord) {
  corvane_test::LogCapture collector;
  Zemora::OutputDebugPrintf("port %d: %s %.2f\n", 7, "open", 1.5);
  ASSERT_EQ(sinks_.traces().size(), 1u);
  EXPECT_EQ(sinks_.traces()[0], "port 7: open 1.50\n");

  const auto records = collector.All();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, google::GLOG_INFO);
  EXPECT_EQ(records[0].file, "code_page.cpp");
  // The record names code_page.cpp, starts with the function name and ends with an extra space
  // after the text.
  EXPECT_EQ(records[0].text, "in function[Zemora::OutputDebugPrintf], port 7: open 1.50\n ");
}

TEST_F(OutputDebugPrintfTest, CutsLongOutputAt4095Characters) {
  corvane_test::LogCapture collector;
  const std::string longText(5000, 'x');
  Zemora::OutputDebugPrintf("%s", longText.c_str());
  ASSERT_EQ(sinks_.traces().size(), 1u);
  // The output is cut at 4095 characters, both in the trace and in the record.
  EXPECT_EQ(sinks_.traces()[0], std::string(4095, 'x'));

  const auto records = collector.All();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text,
            "in function[Zemora::OutputDebugPrintf], " + std::string(4095, 'x') + " ");
}

}  // namespace
