#include "prometheus_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "postgres_server.h"

extern char** environ;

namespace corvane_test {

namespace {

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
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
  process_ = std::make_unique<ChildProcess>(setup);
  if (!process_->Started()) {
    *error = "cannot start prometheus";
    return false;
  }
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(2));
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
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
                                                      std::string* error) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(10));
  const auto answer = client.Get("/api/v1/query", httplib::Params{{"query", promql}},
                                 httplib::Headers{});
  if (!answer) {
    *error = "no answer from prometheus: " + httplib::to_string(answer.error());
    return std::nullopt;
  }
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (answer->status != 200 || body.is_discarded() || body.value("status", "") != "success") {
    *error = "query " + promql + " failed (" + std::to_string(answer->status) + "): " + answer->body;
    return std::nullopt;
  }
  return body["data"]["result"];
}

bool PrometheusServer::WaitForScrape(std::chrono::system_clock::time_point after,
                                     std::chrono::milliseconds limit, std::string* error) {
  const double afterSeconds =
      std::chrono::duration<double>(after.time_since_epoch()).count();
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    // The time of each target's latest successful scrape.
    if (const auto result = Query("timestamp(up == 1)", &last)) {
      size_t fresh = 0;
      for (const auto& sample : *result) {
        if (std::stod(sample["value"][1].get<std::string>()) > afterSeconds) ++fresh;
      }
      if (fresh == targets_.size()) return true;
      last = "scraped after the time asked: " + std::to_string(fresh) + " of " +
             std::to_string(targets_.size()) + " targets; " + result->dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *error = "no scrape of every target in time: " + last + "\n" + Log();
  return false;
}

std::string PrometheusServer::Log() const { return ReadWholeFile(dir_.File("prometheus.log")); }

std::optional<double> SampleValue(const nlohmann::json& result,
                                  const std::vector<std::pair<std::string, std::string>>& labels) {
  for (const auto& sample : result) {
    bool match = true;
    for (const auto& [name, value] : labels) {
      if (sample["metric"].value(name, std::string()) != value) match = false;
    }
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
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, said.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  char* argv[] = {const_cast<char*>("promtool"), const_cast<char*>("check"),
                  const_cast<char*>("metrics"), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "promtool", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *output = ReadWholeFile(said);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corvane_test
