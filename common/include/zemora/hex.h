#pragma once
// Bytes to upper-case hexadecimal text and back, on caller-supplied buffers: nothing is
// allocated and no terminator is written. Buffer sizes are the caller's: 2 * count characters for
// BinToHex, (count + 1) / 2 bytes for HexToBin, count characters for the case functions.
#include "zemora/export.h"

namespace Zemora {

class ZEM_EXPORT BinWithHexSwitch {
 public:
  BinWithHexSwitch() = default;
  BinWithHexSwitch(const BinWithHexSwitch&) = default;
  // Stateless: assignment has nothing to copy.
  BinWithHexSwitch& operator=(const BinWithHexSwitch&) = default;

  // Two digits per byte, high half first, '0'-'9' and 'A'-'F'. Returns 2 * count (0 when
  // count <= 0).
  static int BinToHex(const char* bytes, int count, char* text);
  // Pairs of digits (high first) to bytes; 'a'-'f' decode like 'A'-'F' in either position. With an
  // odd count the last byte is built from the last digit alone as its high half ("A" gives 0xA0);
  // nothing past the text is read. A character that is not a hex digit counts as 0. Returns the
  // number of bytes, (count + 1) / 2 (0 when count <= 0).
  static int HexToBin(const char* text, int count, char* bytes);
  // Upper-/lower-cases the first count characters into dst; both always return 0.
  static int LowerHexStrToUpperHexStr(const wchar_t* src, int count, wchar_t* dst);
  static int UpperHexStrToLowerHexStr(const wchar_t* src, int count, wchar_t* dst);
  // True when each of the first count characters is 0-9, A-F or a-f; true when count <= 0.
  static bool StrIsHexStr(const wchar_t* text, int count);

 private:
  static char hexlowtoasc(int value);
  static char hexhightoasc(int value);
  static char asctohex(char high, char low);
};

}  // namespace Zemora
