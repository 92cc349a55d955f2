#pragma once
// One station of a line for the line tests: its folder, simulated sockets whose boards come and
// go (the simulator plays the operator), and corvane-burn in continuous mode on them.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "burn_support.h"
#include "child_process.h"
#include "postgres_server.h"

namespace linetest {

using corvane_test::ChildProcess;
using std::chrono::milliseconds;

// Lines of a results file that are boards' burns (removals carry a "kind").
inline size_t BurnRecords(const std::string& path) {
  std::ifstream in(path);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find("\"kind\":") == std::string::npos) ++count;
  }
  return count;
}

template <typename Pred>
inline bool WaitUntil(milliseconds limit, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return pred();
}

// One station of the line: its folder, simulated sockets whose boards come and go, and
// corvane-burn serving its metrics.
struct LineStation {
  std::string id;
  std::string dir;
  burntest::Station station;
  burntest::BoardSim sim;
  std::unique_ptr<ChildProcess> burn;
  int metricsPort = 0;
  std::string results;
  std::string log;

  // Starts `sockets` simulated sockets with boardArgs, then corvane-burn with its metrics on a
  // free port and the extra arguments.
  bool Start(const std::vector<std::string>& boardArgs, std::string* error, int sockets = 2,
             const std::vector<std::string>& burnArgs = {}) {
    std::ofstream(station.root + "/tarvikdebug.ini", std::ios::app)
        << "[STATION]\nSTATIONID=" << id << "\n";
    std::vector<std::string> args = {"--reference", station.reference, "--timeout", "300",
                                     "--links",     dir + "/links",     "--swap-ms", "20"};
    args.insert(args.end(), boardArgs.begin(), boardArgs.end());
    if (!sim.Start(sockets, 3, dir + "/sim", args, error)) return false;
    metricsPort = corvane_test::FreeTcpPort();
    results = dir + "/results.jsonl";
    log = dir + "/burn.log";
    ChildProcess::Setup setup;
    setup.argv = {burntest::SiblingProgram("corvane-burn"),
                  "--root", station.root, "--ports-file", sim.PortsFile(), "--results", results,
                  "--package", station.package, "--continuous", "--request-interval", "40",
                  "--wait-open", "2", "--wait-reopen", "5",
                  "--metrics", "127.0.0.1:" + std::to_string(metricsPort)};
    setup.argv.insert(setup.argv.end(), burnArgs.begin(), burnArgs.end());
    setup.stdoutFile = log;
    setup.stderrFile = dir + "/burn.err";
    burn = std::make_unique<ChildProcess>(setup);
    return burn->Started();
  }
  std::string Metrics() const {
    httplib::Client client("127.0.0.1", metricsPort);
    client.set_read_timeout(std::chrono::seconds(60));  // a guard only: a loaded machine is slow
    const auto answer = client.Get("/metrics");
    return answer && answer->status == 200 ? answer->body : std::string();
  }
  std::string Log() const {
    return corvane_test::ReadWholeFile(log) + corvane_test::ReadWholeFile(dir + "/burn.err");
  }
};

}  // namespace linetest
