#pragma once
// corvane-board-sim started as a child process for the program tests: its ports, its results and
// what it wrote on standard error.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace boardsim_test {

using corvane_test::ChildProcess;
using corvane_test::TempDir;

inline constexpr std::chrono::milliseconds kReadyMs(10000);
inline constexpr std::chrono::milliseconds kExitMs(20000);

// The value text of a top-level JSON field ("verdict" gives "\"good\"").
inline std::string Field(const std::string& json, const std::string& name) {
  const std::string key = "\n  \"" + name + "\": ";
  const auto at = json.find(key);
  if (at == std::string::npos) return "<missing " + name + ">";
  const auto start = at + key.size();
  return json.substr(start, json.find(",\n", start) - start);
}

class SimRun {
 public:
  // Starts the program and waits for "ready".
  bool Start(int boards, int firstCom, std::vector<std::string> extra) {
    std::vector<std::string> args = {BOARD_SIM_PROGRAM, "--boards", std::to_string(boards),
                                     "--first-com", std::to_string(firstCom), "--ports-file",
                                     PortsFile(), "--results", dir.Path() + "/results",
                                     "--c-cadence", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess::Setup setup;
    setup.argv = args;
    setup.captureStdout = true;
    setup.stderrFile = dir.Path() + "/stderr.txt";
    child = std::make_unique<ChildProcess>(setup);
    while (auto line = child->ReadLine(kReadyMs)) {
      if (*line == "ready") return true;
      lines.push_back(*line);
      const auto eq = line->find('=');
      ports[std::stoi(line->substr(3, eq - 3))] = line->substr(eq + 1);
    }
    return false;
  }
  std::string PortsFile() const { return dir.Path() + "/ports.txt"; }
  std::string Result(int com) const { return dir.Read("results/COM" + std::to_string(com) + ".json"); }
  // The verdict of a socket's board in a run of several rounds.
  std::string Result(int com, int round) const {
    return dir.Read("results/COM" + std::to_string(com) + "-r" + std::to_string(round) + ".json");
  }
  std::string Stderr() const { return dir.Read("stderr.txt"); }

  TempDir dir;
  std::unique_ptr<ChildProcess> child;
  std::vector<std::string> lines;
  std::map<int, std::string> ports;
};

}  // namespace boardsim_test
