#pragma once
// corvane-burn --factory --test: after the factory burn, the factory test runs on every board
// that took the test firmware, on the port it was burnt on, as the station's factory test window
// does. One line per board as it finishes, a table at the end, one JSON line per tested board in
// the records.
#include <CLI/App.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console_view.h"
#include "factory_test/FactoryHandOver.h"

namespace Corvane {
class RecordWriter;
}

class FactoryTestCli {
 public:
  // --test, --test-limit MS and --wait-mic MS.
  void DeclareOptions(CLI::App& app);
  // After the command line was parsed: readies the test when --test was given.
  void OptionsTaken();
  bool Enabled() const { return m_bEnabled; }

  // What the console view forwards its factory hooks to; null unless --test was given.
  Corvane::FactoryHandOver* HandOver() { return m_handOver.get(); }
  void Attach(const Corvane::BurnController& controller);

  // What every test record names besides the board: the station and the package burnt ("" for
  // none).
  void SetRecordSource(std::string station, std::string package, std::string packageMd5);
  // The settings file's digest at the start of the run (see SettingsDigest).
  void SetSettingsDigest(std::string digest) { m_settingsDigest = std::move(digest); }

  // Tests every board the burn handed over and waits until they are done; stopRequested (polled)
  // ends the test as closing its window does. log may be null.
  void Run(std::FILE* out, bool quiet, Corvane::RecordWriter* log,
           const std::function<std::string(int)>& device,
           const std::function<bool()>& stopRequested);

  // One line per port that was tested or should have been (burnt ok).
  void PrintSummary(std::FILE* out, const std::vector<int>& burntPorts) const;
  // Every one of these ports was tested and passed every test.
  bool AllPassed(const std::vector<int>& burntPorts) const;

 private:
  struct BoardTests {
    std::vector<std::wstring> names;
    std::vector<int> results;
    bool Passed() const;
  };

  std::shared_ptr<Corvane::PlantTestRunner> MakeRunner() const;

  bool m_bEnabled = false;
  std::chrono::milliseconds m_timeLimit{-1};  // every test's; negative keeps each test's own
  std::chrono::milliseconds m_micPause{-1};
  std::unique_ptr<Corvane::FactoryHandOver> m_handOver;
  std::vector<std::wstring> m_names;
  std::map<int, BoardTests> m_tested;  // by COM number
  std::string m_station;
  std::string m_package;
  std::string m_packageMd5;
  std::string m_settingsDigest;
};

// The console view, with the factory hooks forwarded to the factory test (when there is one).
class FactoryConsoleView : public ConsoleView {
 public:
  template <typename... Args>
  explicit FactoryConsoleView(Corvane::FactoryHandOver* handOver, Args&&... args)
      : ConsoleView(std::forward<Args>(args)...), m_handOver(handOver) {}

  void OnFactoryTestReset() override;
  void OnFactorySlotBurned(int slot, int comNumber) override;
  bool DivertSlotInput(int slot) override;

 private:
  Corvane::FactoryHandOver* const m_handOver;
};
