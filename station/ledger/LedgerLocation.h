#pragma once
// Where a station program finds its identity ledger: --ledger PATH (or URL) when given, else
// LEDGER= in [STATION] of the station's tarvikdebug.ini, else ledger.sqlite in the station folder.
// A relative LEDGER= path is taken under the station folder; --ledger is used as given.
#include <string>

namespace Corvane {

// option: the value of --ledger, "" when not given.
std::string LedgerLocation(const std::string& option);

}  // namespace Corvane
