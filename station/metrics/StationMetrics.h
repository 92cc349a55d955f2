#pragma once
// What both front ends need to serve a station's figures: the address from the settings, and
// the registry, server and counting view set up in one call.
#include <memory>
#include <string>

#include "metrics/MetricsRegistry.h"
#include "metrics/MetricsServer.h"
#include "metrics/MetricsView.h"

namespace Corvane::metrics {

// METRICS of [STATION] in the settings file, blanks around it removed; "" when unset.
std::string ReadMetricsAddress(const std::wstring& iniPath);

// The registry, its server and the view in front of `inner`, alive together.
struct StationMetrics {
  Registry registry;
  std::unique_ptr<MetricsView> view;
  std::unique_ptr<MetricsServer> server;
};

// Starts serving `address` for the station; nothing with the reason in *error (a bad address,
// the port in use).
std::unique_ptr<StationMetrics> StartStationMetrics(BurnView& inner, const std::string& address,
                                                    const std::string& station,
                                                    std::string* error);

}  // namespace Corvane::metrics
