/*
 * Reads the metrics address from the station settings and builds the registry, counting view and
 * HTTP server as one unit.
 */
#include "metrics/StationMetrics.h"

#include "corvane_version.h"
#include "zemora/code_page.h"
#include "zemora/ini.h"

namespace Corvane::metrics {

std::string ReadMetricsAddress(const std::wstring& iniPath) {
  std::wstring address;
  Zemora::ini(iniPath.c_str()).getString(L"STATION", L"METRICS", address);
  const auto first = address.find_first_not_of(L" \t");
  // A value that is empty or only blanks gives "".
  if (first == std::wstring::npos) return "";
  const auto last = address.find_last_not_of(L" \t");
  return Zemora::Unicode_to_UTF8(address.substr(first, last - first + 1));
}

std::unique_ptr<StationMetrics> StartStationMetrics(BurnView& inner, const std::string& address,
                                                    const std::string& station,
                                                    std::string* error) {
  auto metrics = std::make_unique<StationMetrics>();
  metrics->view = std::make_unique<MetricsView>(inner, metrics->registry, station, CORVANE_VERSION);
  metrics->server = std::make_unique<MetricsServer>(metrics->registry);
  // On failure the whole unit, view included, is destroyed. Members are destroyed in reverse
  // declaration order, server first, so scrapes stop before the view and registry go.
  if (!metrics->server->Start(address, error)) return nullptr;
  return metrics;
}

}  // namespace Corvane::metrics
