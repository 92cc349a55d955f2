#pragma once
// A Prometheus server of the test's own (Debian's `prometheus`): a temporary configuration that
// scrapes the given targets often, a temporary storage folder, a free port of 127.0.0.1. Queries
// go through its HTTP API; the answer's "result" comes back as JSON. The destructor ends it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "temp_dir.h"

namespace corvane_test {

class PrometheusServer {
 public:
  // Why Prometheus cannot be used here ("" when it can): the reason a test prints as it skips.
  static std::string Missing();

  PrometheusServer() = default;
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // Starts the server scraping every target ("HOST:PORT", path /metrics) as job "station" at
  // `scrapeInterval` ("250ms"), and waits until it is ready. False with the reason in *error.
  bool Start(const std::vector<std::string>& targets, const std::string& scrapeInterval,
             std::chrono::milliseconds limit, std::string* error);
  int Port() const { return port_; }

  // An instant query, evaluated now or at `at` (Unix seconds as the server writes them); the
  // "result" of its answer, or nothing with the reason in *error.
  std::optional<nlohmann::json> Query(const std::string& promql, std::string* error,
                                      const std::string& at = "");
  // Waits for a moment at which every target's latest scrape succeeded and began after `after`,
  // and until every target was scraped again since, so that nothing can still change what the
  // server holds for that moment; returns it (for Query's `at`), or "" with the reason in *error.
  // Queries at that moment all read the same scrapes: the stations' state at `after` or later,
  // even when a scrape after it fails (a failed scrape marks its target's series stale).
  std::string WaitForScrape(std::chrono::system_clock::time_point after,
                            std::chrono::milliseconds limit, std::string* error);
  // The server's own output, for a failure message.
  std::string Log() const;

 private:
  TempDir dir_{"corvane_prometheus"};
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::string> targets_;
  int port_ = 0;
};

// One sample's value of an instant query's result (a vector), found by its labels; nothing when
// no series carries all of them.
std::optional<double> SampleValue(const nlohmann::json& result,
                                  const std::vector<std::pair<std::string, std::string>>& labels);

// Runs `promtool check metrics` on an exposition text; its exit status (0: clean) with what it
// said in *output, -1 when it could not run.
int PromtoolCheckMetrics(const std::string& text, std::string* output);

}  // namespace corvane_test
