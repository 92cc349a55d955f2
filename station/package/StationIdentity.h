#pragma once
// The station's name in its results records, so that records of several stations can be merged:
// STATIONID in section [STATION] of "tarvikdebug.ini", else the machine's host name.
#include <string>

inline constexpr const wchar_t* kStationSection = L"STATION";
inline constexpr const wchar_t* kStationIdKey = L"STATIONID";

// UTF-8. Blanks around the value are ignored; an empty or missing value gives HostName().
std::string ReadStationId(const std::wstring& iniPath);
// The host name, "" when the system gives none.
std::string HostName();
