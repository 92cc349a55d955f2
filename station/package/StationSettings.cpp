/*
 * Reads, checks and writes the station's serial, download, continuous-mode and [STATION] settings
 * kept in the settings file under the station folder. LoadStationSettings reads each key into a
 * local, passes its stored text to a Check... function that returns "" on success or a problem
 * text, collects the problems in a map keyed by key name, and assigns every member only at the
 * end. GetStationSettings builds the single object on its first call. SaveSerialOptions writes the
 * dialog's four texts and rechecks each by the same rules, while InitialSerialOptionsSelection
 * maps the settings back to list positions.
 */
#include "package/StationSettings.h"

#include <cstdio>
#include <cwctype>
#include <limits>
#include <optional>

#include "package/StationRoot.h"
#include "zemora/ini.h"

namespace {

constexpr const wchar_t* kUartSection = L"UARTOPTION";
constexpr const wchar_t* kDownloadSection = L"DOWNLOAD_OPTION";

// _wtoi's reading: leading blanks, optional sign, digits up to the first non-digit.
int DecimalValue(const std::wstring& text) {
  // Digits stop accumulating once value reaches 0x80000000, so long input cannot overflow long
  // long: "4294967296" stops at 4294967296 and is clamped to 0x7fffffff, and a long negative
  // string is clamped to INT_MIN.
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    if (value < 0x80000000LL) {
      value = value * 10 + (text[i] - L'0');
    }
  }
  if (negative) {
    value = -value;
  }
  if (value > 0x7fffffffLL) {
    return 0x7fffffff;
  }
  if (value < -0x80000000LL) {
    return static_cast<int>(-0x7fffffffLL - 1);
  }
  return static_cast<int>(value);
}

// The parity letter is the text's first character as stored; the port layer expects ASCII.
char FirstLetter(const std::wstring& text) {
  if (text.empty()) {
    return '\0';
  }
  // A non-ASCII first character becomes '?', so it is never cut down to an unrelated byte.
  return text[0] < 0x80 ? static_cast<char>(text[0]) : '?';
}

std::wstring Trimmed(const std::wstring& text) {
  // Only spaces and tabs are stripped. An all-blank text gives "".
  const auto first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return std::wstring();
  return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
}

// A stored value that must be checked: the key's text, or nothing when the key is missing or
// empty (the default then holds).
std::optional<std::wstring> StoredText(Zemora::ini& file, const wchar_t* section,
                                       const wchar_t* key) {
  std::wstring text;
  file.getString(section, key, text);
  text = Trimmed(text);
  // A key written with nothing after "=" counts as missing, so its default holds and nothing is
  // listed.
  if (text.empty()) return std::nullopt;
  return text;
}

// TRUSTED_KEYS as a folder path: a relative one lies in the settings file's folder.
std::wstring TrustedKeysFolder(Zemora::ini& file, const std::wstring& iniPath) {
  std::wstring folder = StoredText(file, L"SECURITY", L"TRUSTED_KEYS").value_or(L"");
  // An absolute or empty path is returned unchanged. A relative one joins the settings file's
  // folder, or "." when iniPath has no slash; e.g. "/st/tarvikdebug.ini" with "keys" gives
  // "/st/keys".
  if (folder.empty() || folder[0] == L'/') return folder;
  const size_t slash = iniPath.find_last_of(L'/');
  return (slash == std::wstring::npos ? L"." : iniPath.substr(0, slash)) + L"/" + folder;
}

}  // namespace

std::wstring CheckBaudRate(const std::wstring& name, const std::wstring& text, int* rate) {
  const std::wstring value = Trimmed(text);
  long long parsed = 0;
  // The ten-digit cap keeps parsed at most 9999999999, well inside long long, before the range
  // check. A sign or any inner blank fails, and the problem text quotes the untrimmed input.
  bool number = !value.empty() && value.size() <= 10;
  for (wchar_t c : value) {
    if (c < L'0' || c > L'9') {
      number = false;
      break;
    }
    parsed = parsed * 10 + (c - L'0');
  }
  if (!number || parsed < kLowestBaudRate || parsed > kHighestBaudRate) {
    return name + L"=" + text + L": not a baud rate from " + std::to_wstring(kLowestBaudRate) +
           L" to " + std::to_wstring(kHighestBaudRate);
  }
  *rate = static_cast<int>(parsed);
  return std::wstring();
}

std::wstring CheckSilenceLimit(const std::wstring& name, const std::wstring& text, int* limitMs) {
  const std::wstring value = Trimmed(text);
  std::wstring problem = name + L"=" + text + L": not a number of seconds from 0 to " +
                               std::to_wstring(kLongestSilenceLimitSeconds);
  // The text is split at the first dot. A second dot lands in the fraction and fails the digit
  // test; ".5", "2." and four fraction digits are refused too.
  const size_t dot = value.find(L'.');
  const std::wstring whole = value.substr(0, dot);
  const std::wstring fraction = dot == std::wstring::npos ? std::wstring() : value.substr(dot + 1);
  const auto digits = [](const std::wstring& part) {
    return part.find_first_not_of(L"0123456789") == std::wstring::npos;
  };
  if (whole.empty() || whole.size() > 6 || !digits(whole) || !digits(fraction) ||
      (dot != std::wstring::npos && fraction.empty()) || fraction.size() > 3) {
    return problem;
  }
  long long ms = std::stoll(whole) * 1000;
  std::wstring millis = fraction;
  // Padding on the right makes the fraction milliseconds: "2.5" gives 2000 + 500 = 2500 ms.
  // "999999" gives 999999000, which is above 86400000 and refused.
  millis.resize(3, L'0');
  ms += std::stoll(millis);
  if (ms > kLongestSilenceLimitSeconds * 1000LL) return problem;
  *limitMs = static_cast<int>(ms);
  return std::wstring();
}

std::wstring CheckOpenStagger(const std::wstring& name, const std::wstring& text, int* staggerMs) {
  int value = 0;
  // The range check is delegated and only its wording is replaced. On failure *staggerMs is left
  // untouched.
  if (!CheckWholeNumber(name, text, 0, kLongestOpenStaggerMs, &value).empty()) {
    return name + L"=" + text + L": not a number of milliseconds from 0 to " +
           std::to_wstring(kLongestOpenStaggerMs);
  }
  *staggerMs = value;
  return std::wstring();
}

std::wstring CheckWholeNumber(const std::wstring& name, const std::wstring& text, int lowest,
                              int highest, int* value) {
  const std::wstring trimmed = Trimmed(text);
  // No sign is accepted, and ten digits keep stoll in range. *value is written only on success.
  const bool digits = !trimmed.empty() && trimmed.size() <= 10 &&
                      trimmed.find_first_not_of(L"0123456789") == std::wstring::npos;
  const long long parsed = digits ? std::stoll(trimmed) : -1;
  if (!digits || parsed < lowest || parsed > highest) {
    return name + L"=" + text + L": not a whole number from " + std::to_wstring(lowest) +
           L" to " + std::to_wstring(highest);
  }
  *value = static_cast<int>(parsed);
  return std::wstring();
}

std::wstring CheckParity(const std::wstring& name, const std::wstring& text, char* letter) {
  const std::wstring trimmed = Trimmed(text);
  const auto folded = [](std::wstring word) {
    for (wchar_t& c : word) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return word;
  };
  for (const std::wstring& choice : ParityChoices()) {
    // The full name or its first letter passes, in any case: "even", "E" and "e" pass, "Ev" fails,
    // and "" matches nothing. The letter stored is the trimmed text's first character as typed, so
    // "e" gives 'e'.
    if (folded(trimmed) == folded(choice) || folded(trimmed) == folded(choice.substr(0, 1))) {
      *letter = FirstLetter(trimmed);
      return std::wstring();
    }
  }
  return name + L"=" + text + L": not one of None, Odd, Even, Mark, Space";
}

std::wstring StationSettingsProblem(const StationSettings& settings) {
  // The map is ordered by key, so this is the alphabetically lowest bad key (BAUDRATE before
  // CHECK), not the first one read.
  return settings.m_badValues.empty() ? std::wstring() : settings.m_badValues.begin()->second;
}

StationSettings& GetStationSettings() {
  // A function-local static, so it is built once on the first call. items is set before the load
  // because LoadStationSettings leaves items alone.
  static StationSettings settings = [] {
    StationSettings created;
    created.items = PartitionItems();
    LoadStationSettings(created, StationIniPath());
    return created;
  }();
  return settings;
}

void LoadStationSettings() { LoadStationSettings(GetStationSettings(), StationIniPath()); }

void LoadStationSettings(StationSettings& settings, const std::wstring& iniPath) {
  Zemora::ini file(iniPath.c_str());
  int port = kDefaultPort;
  file.getInt(kUartSection, L"PORT", port);
  // Rates and the limit are checked here, once, so that no value read as something else (a
  // wrapped number, a zero) reaches the ports or head.bin.
  std::map<std::wstring, std::wstring> badValues;
  int baudRate = kDefaultBaudRate;
  int highBaudRate = kDefaultHighBaudRate;
  int silenceLimitMs = kDefaultSilenceLimitSeconds * 1000;
  // For the rates, the silence limit and the stagger, a refused value is never written by its
  // checker, so the local keeps its default while the problem is listed.
  const auto checkValue = [&](const wchar_t* section, const wchar_t* key, auto checker, int* value) {
    if (const auto text = StoredText(file, section, key)) {
      std::wstring problem = checker(key, *text, value);
      if (!problem.empty()) badValues[key] = std::wstring(kStationIniName) + L": " + problem;
    }
  };
  checkValue(kUartSection, L"BAUDRATE", CheckBaudRate, &baudRate);
  checkValue(kUartSection, L"HBAUDRATE", CheckBaudRate, &highBaudRate);
  checkValue(kDownloadSection, L"SILENCE_LIMIT", CheckSilenceLimit, &silenceLimitMs);
  // The line settings too: a value the ports refuse would fail every board instead of the run.
  // A refused value is still kept as read, so that the serial options dialog shows what the file
  // holds; it never reaches a port, since no burn starts while it is listed.
  const auto checkNumber = [&](const wchar_t* section, const wchar_t* key, int lowest, int highest,
                               int* value) {
    // Unlike checkValue, a refused text is kept as its DecimalValue: DATABIT=9 leaves dataBits 9
    // and lists DATABIT, and "abc" gives 0. A missing key keeps the earlier value (for PORT, what
    // getInt read).
    const auto text = StoredText(file, section, key);
    if (!text) return;
    std::wstring problem = CheckWholeNumber(key, *text, lowest, highest, value);
    if (problem.empty()) return;
    badValues[key] = std::wstring(kStationIniName) + L": " + problem;
    *value = DecimalValue(*text);
  };
  checkNumber(kUartSection, L"PORT", 1, kPortChoiceCount, &port);
  int dataBits = kDefaultDataBits;
  checkNumber(kUartSection, L"DATABIT", 5, 8, &dataBits);
  int stopBits = kDefaultStopBits;
  checkNumber(kUartSection, L"STOPBIT", 1, 2, &stopBits);
  int doNotCheckMd5 = kDefaultDoNotCheckMd5;
  checkNumber(kDownloadSection, L"DONOT_CHECK_MD5", 0, std::numeric_limits<int>::max(),
              &doNotCheckMd5);
  // CHECK is kept as stored (its first letter), but only a parity the ports know passes.
  std::wstring check = kDefaultCheck;
  // CHECK is not read through StoredText, so an empty or blank value is still checked, and
  // refused.
  file.getString(kUartSection, L"CHECK", check);
  char parity = FirstLetter(check);
  // On success CheckParity stores the trimmed text's first character. On failure parity keeps the
  // first character of the stored text, e.g. 'Q' for "Quiet".
  if (std::wstring problem = CheckParity(L"CHECK", check, &parity); !problem.empty()) {
    badValues[L"CHECK"] = std::wstring(kStationIniName) + L": " + problem;
  }
  // The continuous mode's intervals: whole milliseconds, from 1 ms to ten minutes.
  const StationSettings defaults;
  int requestIntervalMs = defaults.m_iRequestIntervalMs;
  int removalIntervalMs = defaults.m_iRemovalIntervalMs;
  int presenceGapMs = defaults.m_iPresenceGapMs;
  const auto checkMillis = [&](const wchar_t* key, int* value) {
    const auto text = StoredText(file, L"CONTINUOUS", key);
    // As with checkValue, a refused interval keeps its default. The message uses its own wording.
    if (!text || CheckWholeNumber(key, *text, 1, 600000, value).empty()) return;
    badValues[key] = std::wstring(kStationIniName) + L": " + key + L"=" + *text +
                     L" is not a number of milliseconds from 1 to 600000";
  };
  checkMillis(L"REQUEST_INTERVAL", &requestIntervalMs);
  checkMillis(L"REMOVAL_INTERVAL", &removalIntervalMs);
  checkMillis(L"PRESENCE_GAP", &presenceGapMs);
  int openStaggerMs = kOpenStaggerOfOpenWait;
  checkValue(L"STATION", L"OPEN_STAGGER_MS", CheckOpenStagger, &openStaggerMs);
  int retries = defaults.m_iRetries;
  checkNumber(L"STATION", L"RETRIES", 0, kMostRetries, &retries);

  IdentityLayout identity;
  if (std::wstring problem = ReadIdentityLayout(file, &identity); !problem.empty()) {
    // The identity problem is stored as returned, without the file-name prefix the other entries
    // get.
    badValues[kIdentitySection] = problem;
  }

  // The members are assigned only after every key has been read. items, m_strVersion and
  // m_iEndLimitMs keep their values.
  settings.m_iPort = port;
  settings.m_iBaudRate = baudRate;
  settings.m_iHighBaudRate = highBaudRate;
  settings.m_iDataBits = dataBits;
  settings.m_chParity = parity;
  settings.m_iStopBits = stopBits;
  settings.m_iDoNotCheckMd5 = doNotCheckMd5;
  settings.m_iSilenceLimitMs = silenceLimitMs;
  settings.m_iRequestIntervalMs = requestIntervalMs;
  settings.m_iRemovalIntervalMs = removalIntervalMs;
  settings.m_iPresenceGapMs = presenceGapMs;
  settings.m_iOpenStaggerMs = openStaggerMs;
  settings.m_iRetries = retries;
  settings.m_badValues = std::move(badValues);
  settings.m_identity = std::move(identity);
  settings.m_strTrustedKeys = TrustedKeysFolder(file, iniPath);
}

std::wstring StationIniPath() { return StationPathW(kStationIniName); }

std::string PortSettingsText(const StationSettings& settings, int rate) {
  // Each %d is at most 11 characters and %c is one, so 64 bytes always hold the text.
  char text[64];
  std::snprintf(text, sizeof text, "%d, %c, %d, %d", rate, settings.m_chParity,
                settings.m_iDataBits, settings.m_iStopBits);
  return text;
}

const std::vector<std::wstring>& BaudRateChoices() {
  // The order is the dialog's list order, and the initial selection matches these texts exactly.
  static const std::vector<std::wstring> choices = {
      L"110",   L"300",   L"600",    L"1200",   L"2400",   L"4800",   L"9600",   L"14400",
      L"19200", L"38400", L"57600",  L"115200", L"230400", L"380400", L"460800", L"921600"};
  return choices;
}

const std::vector<std::wstring>& DataBitChoices() {
  static const std::vector<std::wstring> choices = {L"5", L"6", L"7", L"8"};
  return choices;
}

const std::vector<std::wstring>& ParityChoices() {
  static const std::vector<std::wstring> choices = {L"None", L"Odd", L"Even", L"Mark", L"Space"};
  return choices;
}

const std::vector<std::wstring>& StopBitChoices() {
  static const std::vector<std::wstring> choices = {L"1", L"2"};
  return choices;
}

SerialOptionsSelection InitialSerialOptionsSelection(const StationSettings& settings) {
  // Maps an offset into a list position, or -1 for no selection when it falls outside the list.
  auto inRange = [](int position, size_t count) {
    return position >= 0 && static_cast<size_t>(position) < count ? position : -1;
  };
  SerialOptionsSelection selection{};
  // Ports 1 to 256 become positions 0 to 255.
  selection.port = inRange(settings.m_iPort - 1, kPortChoiceCount);

  // A rate not in the list selects position 0 ("110") instead of leaving the box empty; e.g.
  // 250000 gives 0.
  selection.baudRate = 0;
  const std::wstring rate = std::to_wstring(settings.m_iBaudRate);
  const auto& rates = BaudRateChoices();
  for (size_t i = 0; i < rates.size(); ++i) {
    if (rates[i] == rate) {
      selection.baudRate = static_cast<int>(i);
      break;
    }
  }

  // Data bits 5 to 8 become positions 0 to 3.
  selection.dataBits = inRange(settings.m_iDataBits - 5, DataBitChoices().size());

  selection.parity = 0;
  const auto& parities = ParityChoices();
  for (size_t i = 0; i < parities.size(); ++i) {
    // Compares with each name's first character, case-sensitively, so a stored 'e' matches none
    // and None (0) stays selected. The unsigned char cast keeps a high byte from sign-extending.
    if (static_cast<wchar_t>(static_cast<unsigned char>(settings.m_chParity)) == parities[i][0]) {
      selection.parity = static_cast<int>(i);
      break;
    }
  }

  selection.stopBits = inRange(settings.m_iStopBits - 1, StopBitChoices().size());
  return selection;
}

void SaveSerialOptions(StationSettings& settings, const SerialOptionsInput& input,
                       const std::wstring& iniPath) {
  Zemora::ini file(iniPath.c_str());
  // Position 0 is COM1. The selection is stored without a range check.
  const int port = input.portSelection + 1;
  file.setInt(kUartSection, L"PORT", port);
  settings.m_iPort = port;

  // What was typed is stored as typed; a value the ports cannot use keeps the burn from starting,
  // as it would after the next start.
  const auto recheck = [&](const wchar_t* key, const std::wstring& problem) {
    if (problem.empty()) {
      settings.m_badValues.erase(key);
    } else {
      settings.m_badValues[key] = std::wstring(kStationIniName) + L": " + problem;
    }
  };
  // Scratch outputs only. The members take DecimalValue and FirstLetter of what was typed, so
  // "abc" as a baud rate gives m_iBaudRate 0 with BAUDRATE listed.
  int checked = 0;
  char letter = 0;

  file.setString(kUartSection, L"BAUDRATE", input.baudRate.c_str());
  settings.m_iBaudRate = DecimalValue(input.baudRate);
  recheck(L"BAUDRATE", CheckBaudRate(L"BAUDRATE", input.baudRate, &checked));

  file.setString(kUartSection, L"DATABIT", input.dataBits.c_str());
  settings.m_iDataBits = DecimalValue(input.dataBits);
  recheck(L"DATABIT", CheckWholeNumber(L"DATABIT", input.dataBits, 5, 8, &checked));

  file.setString(kUartSection, L"CHECK", input.parity.c_str());
  settings.m_chParity = FirstLetter(input.parity);
  recheck(L"CHECK", CheckParity(L"CHECK", input.parity, &letter));

  file.setString(kUartSection, L"STOPBIT", input.stopBits.c_str());
  settings.m_iStopBits = DecimalValue(input.stopBits);
  recheck(L"STOPBIT", CheckWholeNumber(L"STOPBIT", input.stopBits, 1, 2, &checked));
}
