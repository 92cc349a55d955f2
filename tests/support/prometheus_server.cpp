/*
 * Drives a Prometheus server and promtool for tests. Start writes a configuration that scrapes the
 * given targets, runs prometheus as a ChildProcess on a free port and polls its readiness
 * endpoint. Query sends an instant PromQL query over HTTP and returns the result array, from which
 * ByTarget and SampleValue pick values. WaitForScrape builds on Query and counts on the targets
 * given to Start. PromtoolCheckMetrics stands apart and runs promtool once on a text.
 */
#include "prometheus_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "postgres_server.h"

extern char** environ;

namespace corvane_test {

namespace {

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to /usr/bin:/bin. Empty entries are skipped, and a program counts as
  // found only when it is executable.
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    folder += '/';
    folder += program;
    if (access(folder.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string PrometheusServer::Missing() {
  if (!OnPath("prometheus")) {
    return "Prometheus is not installed (no prometheus on PATH; scripts/setup.sh installs the "
           "prometheus package)";
  }
  return "";
}

PrometheusServer::~PrometheusServer() = default;

bool PrometheusServer::Start(const std::vector<std::string>& targets,
                             const std::string& scrapeInterval, std::chrono::milliseconds limit,
                             std::string* error) {
  targets_ = targets;
  std::string list;
  for (const auto& target : targets) list += (list.empty() ? "'" : ", '") + target + "'";
  // The scrape timeout equals the interval, the longest timeout Prometheus accepts.
  const std::string config = dir_.Write(
      "prometheus.yml", "global:\n  scrape_interval: " + scrapeInterval +
                            "\n  scrape_timeout: " + scrapeInterval +
                            "\nscrape_configs:\n  - job_name: station\n    static_configs:\n"
                            "      - targets: [" + list + "]\n");
  port_ = FreeTcpPort();
  ChildProcess::Setup setup;
  setup.argv = {"prometheus",
                "--config.file=" + config,
                "--storage.tsdb.path=" + dir_.File("data"),
                "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                "--log.level=warn"};
  setup.stdoutFile = dir_.File("stdout.log");
  setup.stderrFile = dir_.File("prometheus.log");
  // A process left from an earlier Start is destroyed by this assignment, which ends it.
  process_ = std::make_unique<ChildProcess>(setup);
  if (!process_->Started()) {
    *error = "cannot start prometheus";
    return false;
  }
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(2));
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // A zero limit only checks whether prometheus has already ended, so a failed start is reported
    // at once with its log rather than after the whole limit.
    if (const auto status = process_->Wait(std::chrono::milliseconds(0))) {
      *error = "prometheus ended with status " + std::to_string(*status) + ": " + Log();
      return false;
    }
    if (auto answer = client.Get("/-/ready"); answer && answer->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "prometheus was not ready in time: " + Log();
  return false;
}

std::optional<nlohmann::json> PrometheusServer::Query(const std::string& promql,
                                                      std::string* error, const std::string& at) {
  httplib::Client client("127.0.0.1", port_);
  // Only a guard against a server that hangs: a loaded machine may answer slowly.
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Params params{{"query", promql}};
  // Without a time the server evaluates the query at its current time; WaitForScrape passes a
  // scrape time as the server wrote it.
  if (!at.empty()) params.emplace("time", at);
  const auto answer = client.Get("/api/v1/query", params, httplib::Headers{});
  if (!answer) {
    *error = "no answer from prometheus: " + httplib::to_string(answer.error());
    return std::nullopt;
  }
  // Parsing without exceptions turns text that is not JSON into a discarded value, which is then
  // reported together with the body.
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (answer->status != 200 || body.is_discarded() || body.value("status", "") != "success") {
    *error = "query " + promql + " failed (" + std::to_string(answer->status) + "): " + answer->body;
    return std::nullopt;
  }
  return body["data"]["result"];
}

namespace {

// Each target's value of a query by target ("instance"): the time of a scrape, as the server
// writes it.
std::map<std::string, std::string> ByTarget(const nlohmann::json& result) {
  std::map<std::string, std::string> values;
  for (const auto& sample : result) {
    // An instant sample's value is a pair [time, text], and index 1 is the text; for timestamp()
    // that text is the scrape time in seconds. A sample with no instance label goes under the
    // empty name.
    values[sample["metric"].value("instance", std::string())] =
        sample["value"][1].get<std::string>();
  }
  return values;
}

}  // namespace

std::string PrometheusServer::WaitForScrape(std::chrono::system_clock::time_point after,
                                            std::chrono::milliseconds limit, std::string* error) {
  // Works in two phases. First it waits until every target has a successful scrape later than
  // after, and takes the latest of those times as the moment. Then it waits until every target has
  // been scraped again past the moment, and queries at the moment to check that each target's
  // latest scrape then was successful and after after. For example, with after at 100.0 and
  // scrapes at 101.2 and 101.7, the moment is 101.7.
  const double afterSeconds =
      std::chrono::duration<double>(after.time_since_epoch()).count();
  // Every target's scrape time is later than `after`.
  const auto allAfter = [&](const std::map<std::string, std::string>& times) {
    // A target with no successful scrape yet is missing from the map, so the sizes differ.
    if (times.size() != targets_.size()) return false;
    for (const auto& scraped : times) {
      if (std::stod(scraped.second) <= afterSeconds) return false;
    }
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  std::string moment;  // the moment being settled, "" while none is
  while (std::chrono::steady_clock::now() < end) {
    if (moment.empty()) {
      // Each target's latest successful scrape; the last of them is the moment to read at.
      if (const auto result = Query("timestamp(up == 1)", &last)) {
        const auto times = ByTarget(*result);
        if (allAfter(times)) {
          for (const auto& scraped : times) {
            // Times are compared as numbers, but the moment keeps the server's text so it can be
            // sent back unchanged as the query time.
            if (moment.empty() || std::stod(scraped.second) > std::stod(moment)) {
              moment = scraped.second;
            }
          }
        }
        last = "latest successful scrapes: " + result->dump();
      }
    } else if (const auto result = Query("timestamp(up)", &last)) {
      // Every target scraped again since the moment (scrapes of one target end in the order they
      // began): what the server holds up to the moment is final. Then at the moment each
      // target's latest scrape must be a successful one after `after`; else another moment.
      const auto times = ByTarget(*result);
      last = "latest scrapes: " + result->dump() + " for the moment " + moment;
      bool final = times.size() == targets_.size();
      for (const auto& scraped : times) {
        final = final && std::stod(scraped.second) > std::stod(moment);
      }
      if (final) {
        // When this query fails, last holds its error and the search starts over with a new
        // moment.
        const auto atMoment = Query("timestamp(up == 1)", &last, moment);
        if (atMoment && allAfter(ByTarget(*atMoment))) return moment;
        if (atMoment) last = "a scrape failed before " + moment + ": " + atMoment->dump();
        moment.clear();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *error = "no moment at which every target was scraped successfully after the time asked: " +
           last + "\n" + Log();
  // An empty result means no moment was found, and the reason is in *error.
  return "";
}

std::string PrometheusServer::Log() const { return ReadWholeFile(dir_.File("prometheus.log")); }

std::optional<double> SampleValue(const nlohmann::json& result,
                                  const std::vector<std::pair<std::string, std::string>>& labels) {
  for (const auto& sample : result) {
    bool match = true;
    for (const auto& [name, value] : labels) {
      if (sample["metric"].value(name, std::string()) != value) match = false;
    }
    // The first sample whose labels all match is taken. A label the sample lacks compares as
    // empty, and an empty label list matches the first sample.
    if (match) return std::stod(sample["value"][1].get<std::string>());
  }
  return std::nullopt;
}

int PromtoolCheckMetrics(const std::string& text, std::string* output) {
  TempDir dir("corvane_promtool");
  const std::string input = dir.Write("metrics.txt", text);
  const std::string said = dir.File("promtool.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // promtool reads the text from standard input, and its standard error goes to the same file as
  // its standard output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, said.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char* argv[] = {const_cast<char*>("promtool"), const_cast<char*>("check"),
                  const_cast<char*>("metrics"), nullptr};
  pid_t pid = -1;
  // posix_spawnp looks promtool up on PATH and passes this process's environment to it.
  const int rc = posix_spawnp(&pid, "promtool", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *output = ReadWholeFile(said);
  // Returns 0 when promtool accepted the text, and -1 when it could not start or did not exit
  // normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvane_test
