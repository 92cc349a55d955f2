/*
 * Converts between raw bytes and uppercase hexadecimal text, two digits per byte with the high
 * nibble first, and checks or changes the case of wide hex strings. Callers supply the output
 * buffers. BinToHex writes 2*count characters with no terminator, and HexToBin writes (count+1)/2
 * bytes.
 */
#include "zemora/hex.h"

#include <cwctype>

namespace Zemora {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Any character that is not a hex digit counts as 0, so HexToBin never rejects bad text.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

bool IsHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
}

}  // namespace

char BinWithHexSwitch::hexlowtoasc(int value) { return kDigits[value & 0x0F]; }

char BinWithHexSwitch::hexhightoasc(int value) { return kDigits[(value >> 4) & 0x0F]; }

// For example, asctohex('3','f') gives (3 << 4) | 15 = 0x3F.
char BinWithHexSwitch::asctohex(char high, char low) {
  return static_cast<char>((DigitValue(high) << 4) | DigitValue(low));
}

int BinWithHexSwitch::BinToHex(const char* bytes, int count, char* text) {
  if (bytes == nullptr || text == nullptr || count <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    const int value = static_cast<unsigned char>(bytes[i]);
    text[2 * i] = hexhightoasc(value);
    text[2 * i + 1] = hexlowtoasc(value);
  }
  return 2 * count;
}

int BinWithHexSwitch::HexToBin(const char* text, int count, char* bytes) {
  if (text == nullptr || bytes == nullptr || count <= 0) return 0;
  const int pairs = count / 2;
  for (int i = 0; i < pairs; ++i) bytes[i] = asctohex(text[2 * i], text[2 * i + 1]);
  // An odd count treats the last digit as a high nibble: "ABC" gives 0xAB, 0xC0 and returns 2.
  if (count % 2 != 0) {
    bytes[pairs] = asctohex(text[count - 1], '0');
    return pairs + 1;
  }
  return pairs;
}

int BinWithHexSwitch::LowerHexStrToUpperHexStr(const wchar_t* src, int count, wchar_t* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  for (int i = 0; i < count; ++i) dst[i] = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(src[i])));
  return 0;
}

int BinWithHexSwitch::UpperHexStrToLowerHexStr(const wchar_t* src, int count, wchar_t* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  for (int i = 0; i < count; ++i) {
    const wchar_t c = src[i];
    dst[i] = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  }
  return 0;
}

// With count 0 this returns true without reading text.
bool BinWithHexSwitch::StrIsHexStr(const wchar_t* text, int count) {
  for (int i = 0; i < count; ++i) {
    if (text == nullptr || !IsHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace Zemora
