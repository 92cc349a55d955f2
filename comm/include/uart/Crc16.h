#pragma once
// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR), as XMODEM-CRC
// packets carry it. Bytes count as unsigned octets whatever the sign of char.
#include "zemora/export.h"

// Table-driven form, the one the XMODEM engine uses. 0 for a length of 0 or below.
ZEM_EXPORT unsigned short crc16_ccitt(const char* buf, int len);

// Bitwise form with the same results, CRC in the low 16 bits. 0 for a length of 0 or below.
ZEM_EXPORT int calcrc16_second(const char* ptr, int count);
