#pragma once
// The station's process-wide settings: serial line settings, the download (high) rate, the digest
// switch, the version text and the current item list. Loaded from "tarvikdebug.ini" in the
// station's base folder on first use.
#include <map>
#include <string>
#include <vector>

#include "package/BurnItems.h"
#include "package/IdentityLayout.h"

// Values used when a key is missing from the file.
inline constexpr int kDefaultPort = 1;
inline constexpr int kDefaultBaudRate = 115200;
inline constexpr int kDefaultHighBaudRate = 921600;
inline constexpr int kDefaultDataBits = 8;
inline constexpr const wchar_t* kDefaultCheck = L"None";
inline constexpr int kDefaultStopBits = 1;
inline constexpr int kDefaultDoNotCheckMd5 = 0;
// Silence of an answered board after which its slot fails. A board erases its flash before a
// large item without a word for tens of seconds; the limit stays well above that.
inline constexpr int kDefaultSilenceLimitSeconds = 120;
inline constexpr int kLongestSilenceLimitSeconds = 24 * 3600;
// Baud rates the station accepts anywhere (settings, options dialog, command line).
inline constexpr int kLowestBaudRate = 50;
inline constexpr int kHighestBaudRate = 20000000;

inline constexpr int kDefaultEndLimitMs = 5000;
// OPEN_STAGGER_MS of [STATION]: the pause after each port open of a batch, 0 to ten minutes. Not
// in the file: the station's open wait (500 ms unless a program shortens it for tests).
inline constexpr int kOpenStaggerOfOpenWait = -1;
inline constexpr int kLongestOpenStaggerMs = 600000;

inline constexpr const wchar_t* kStationIniName = L"tarvikdebug.ini";

inline constexpr int kMostRetries = 3;

struct StationSettings {
  std::wstring m_strVersion;
  int m_iPort = kDefaultPort;                  // preselection of the serial options dialog only
  int m_iBaudRate = kDefaultBaudRate;          // rate every port is opened at
  int m_iHighBaudRate = kDefaultHighBaudRate;  // rate after the header item; word 0 of head.bin
  char m_chParity = 'N';                       // first letter of CHECK, as stored ('\0' if empty)
  int m_iDataBits = kDefaultDataBits;
  int m_iStopBits = kDefaultStopBits;
  int m_iDoNotCheckMd5 = kDefaultDoNotCheckMd5;  // non-zero sets flag bit 1 of the digest header
  // SILENCE_LIMIT of [DOWNLOAD_OPTION], in seconds in the file; 0: no limit.
  int m_iSilenceLimitMs = kDefaultSilenceLimitSeconds * 1000;
  // How long a board may take to acknowledge the end of the last item before it fails; not in
  // the file (a parameter of the program and of tests).
  int m_iEndLimitMs = kDefaultEndLimitMs;
  // [CONTINUOUS], in milliseconds: how often a waiting socket asks for a board (REQUEST_INTERVAL),
  // how often it asks a burned board whether it is still in (REMOVAL_INTERVAL), and how long a
  // board is unheard before it counts as gone (PRESENCE_GAP).
  int m_iRequestIntervalMs = 1000;
  int m_iRemovalIntervalMs = 100;
  int m_iPresenceGapMs = 250;
  // OPEN_STAGGER_MS of [STATION]: the pause after each port open of a batch; 0 opens the ports
  // of a batch together. kOpenStaggerOfOpenWait: not set.
  int m_iOpenStaggerMs = kOpenStaggerOfOpenWait;
  // RETRIES of [STATION]: attempts after the first at a board whose failure a new attempt may
  // cure (0: none; at most kMostRetries).
  int m_iRetries = 0;
  // Keys whose stored value cannot be used (key -> text naming the key and the value); no burn
  // starts while one is left.
  std::map<std::wstring, std::wstring> m_badValues;
  // TRUSTED_KEYS of [SECURITY]: folder of the public keys whose signed packages are burned (a
  // relative one under the station folder); "" burns unsigned packages too.
  std::wstring m_strTrustedKeys;
  std::vector<BurnItem> items;                   // current item list; PartitionItems at creation
  // [IDENTITY]: the item that carries each board's identity and where its values go (off when
  // the section is empty); a malformed entry is listed in m_badValues under "IDENTITY".
  IdentityLayout m_identity;
};

// The single object: the first call creates it (items = PartitionItems) and loads it from
// StationIniPath(). Lives until the program ends. Written only on the user-interface thread.
StationSettings& GetStationSettings();
// Re-reads the file into the single object.
void LoadStationSettings();
// Reads PORT, BAUDRATE, HBAUDRATE, DATABIT, CHECK, STOPBIT, DONOT_CHECK_MD5, SILENCE_LIMIT, the
// [CONTINUOUS] intervals and OPEN_STAGGER_MS of [STATION] from iniPath; missing or empty keys take the kDefault... values (an empty
// CHECK is refused). Every value that is not a number or out of range (PORT 1 to 256, DATABIT 5
// to 8, STOPBIT 1 or 2, DONOT_CHECK_MD5 from 0, the rates, limits and intervals) or a CHECK that
// is not None, Odd, Even, Mark or Space (or its letter, any case) is listed in m_badValues. items
// and m_strVersion are left alone.
void LoadStationSettings(StationSettings& settings, const std::wstring& iniPath);

// The first entry of m_badValues, "" when every value can be used.
std::wstring StationSettingsProblem(const StationSettings& settings);

// A baud rate as written (blanks around it ignored): decimal digits, kLowestBaudRate to
// kHighestBaudRate. "" with *rate set, else a text naming `name` and the value.
std::wstring CheckBaudRate(const std::wstring& name, const std::wstring& text, int* rate);
// A whole decimal number from lowest to highest (blanks around it ignored): "" with *value set,
// else a text naming `name` and the value.
std::wstring CheckWholeNumber(const std::wstring& name, const std::wstring& text, int lowest,
                              int highest, int* value);
// A parity name of the serial options dialog or its first letter, any case: "" with *letter set
// to the text's first character, else a text naming `name` and the value.
std::wstring CheckParity(const std::wstring& name, const std::wstring& text, char* letter);
// A silence limit in seconds ("120", "2.5"; 0 for none) as milliseconds; "" or a text naming
// `name` and the value.
std::wstring CheckSilenceLimit(const std::wstring& name, const std::wstring& text, int* limitMs);
// A batch's open stagger in whole milliseconds, 0 to kLongestOpenStaggerMs; "" or a text naming
// `name` and the value.
std::wstring CheckOpenStagger(const std::wstring& name, const std::wstring& text, int* staggerMs);

// StationRoot() + "/tarvikdebug.ini".
std::wstring StationIniPath();

// The port settings text "%d, %c, %d, %d": rate, parity letter, data bits, stop bits,
// e.g. "115200, N, 8, 1".
std::string PortSettingsText(const StationSettings& settings, int rate);

// The serial options dialog's lists and rules.
const std::vector<std::wstring>& BaudRateChoices();  // "110" ... "921600" (sixteen entries)
const std::vector<std::wstring>& DataBitChoices();   // "5" ... "8"
const std::vector<std::wstring>& ParityChoices();    // "None", "Odd", "Even", "Mark", "Space"
const std::vector<std::wstring>& StopBitChoices();   // "1", "2"
inline constexpr int kPortChoiceCount = 256;         // "COM1" ... "COM256"

// Initial selections of the five boxes; -1 leaves a box without selection.
struct SerialOptionsSelection {
  int port;
  int baudRate;
  int dataBits;
  int parity;
  int stopBits;
};
SerialOptionsSelection InitialSerialOptionsSelection(const StationSettings& settings);

// What the operator confirmed: the port box position (0 for COM1) and the four box texts, typed
// or chosen.
struct SerialOptionsInput {
  int portSelection;
  std::wstring baudRate;
  std::wstring dataBits;
  std::wstring parity;
  std::wstring stopBits;
};
// OK of the serial options dialog: PORT via setInt (selection + 1), the four texts as typed via
// setString; the members take their decimal values and the parity text's first letter, and
// m_badValues lists (or no longer lists) each of the four that cannot be used.
void SaveSerialOptions(StationSettings& settings, const SerialOptionsInput& input,
                       const std::wstring& iniPath);
