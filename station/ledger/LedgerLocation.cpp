#include "ledger/LedgerLocation.h"

#include "ledger/IdentityLedger.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "zemora/code_page.h"
#include "zemora/ini.h"

namespace Corvane {

std::string LedgerLocation(const std::string& option) {
  // A path on the command line is the operator's, relative to the working folder.
  if (!option.empty()) return option;
  std::string location;
  {
    std::wstring setting;
    Zemora::ini(StationPathW(kStationIniName).c_str()).getString(L"STATION", kLedgerKey, setting);
    location = Zemora::Unicode_to_UTF8(setting);
  }
  if (location.empty()) return StationPath(kLedgerFileName);
  const bool url = location.find("://") != std::string::npos;
  if (!url && location[0] != '/') return StationPath(location);
  return location;
}

}  // namespace Corvane
