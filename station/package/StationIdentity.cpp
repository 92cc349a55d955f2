/*
 * Gives the station's name from its STATIONID setting, falling back to the host name.
 */
#include "package/StationIdentity.h"

#include <unistd.h>

#include <climits>

#include "zemora/code_page.h"
#include "zemora/ini.h"

std::string ReadStationId(const std::wstring& iniPath) {
  std::wstring id;
  Zemora::ini(iniPath.c_str()).getString(kStationSection, kStationIdKey, id);
  if (id.empty()) return HostName();
  return Zemora::Unicode_to_UTF8(id);
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the zeroed buffer stays NUL-terminated even if the name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}
