#pragma once
// Helpers of the factory test suites: a board on a pseudo-terminal that answers the test commands
// from a script, the twelve serial controls with a worker per slot standing where the burn
// controller's are, and a view that remembers what the runner showed.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/SlotSemaphore.h"
#include "factory_test/PlantTestRunner.h"
#include "factory_test/PlantTestView.h"
#include "pty_device.h"
#include "temp_dir.h"
#include "whole_file.h"

namespace factorytest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A board whose firmware answers command lines (CR/LF ended) with scripted replies, each written
// as one or more separate writes with a gap between them. Unknown commands get no answer.
class ScriptedBoard {
 public:
  struct Reply {
    std::vector<std::string> chunks;
    milliseconds gap{30};
  };
  struct Line {
    std::string text;
    Clock::time_point at;
  };

  ScriptedBoard();
  ~ScriptedBoard();
  ScriptedBoard(const ScriptedBoard&) = delete;
  ScriptedBoard& operator=(const ScriptedBoard&) = delete;

  const std::string& Device() const { return m_pty.Device(); }
  // The answer to a command line; replaces an earlier one.
  void SetReply(const std::string& command, Reply reply);
  void SetReply(const std::string& command, const std::string& text) {
    SetReply(command, Reply{{text}, milliseconds(30)});
  }
  // The command lines received so far.
  std::vector<Line> Lines() const;
  std::vector<std::string> Commands() const;
  bool WaitCommands(size_t count, milliseconds limit) const;

 private:
  void Run();

  corvane_test::PtyDevice m_pty;
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::map<std::string, Reply> m_replies;
  std::vector<Line> m_lines;
  bool m_bStop = false;
  std::thread m_thread;
};

// Twelve serial controls (the slots) on the given devices, with short waits, and one worker per
// slot that waits for input on its line and hands it to the runner (DivertSlotInput) or drops
// it, as the burn controller's port slots do.
class SlotPumps {
 public:
  explicit SlotPumps(const std::map<int, std::string>& devices);
  ~SlotPumps();
  SlotPumps(const SlotPumps&) = delete;
  SlotPumps& operator=(const SlotPumps&) = delete;

  const Corvane::SlotComms& Comms() const { return m_comms; }
  void SetRunner(Corvane::PlantTestRunner* runner);
  // Ends the workers (before the runner goes away).
  void Stop();

 private:
  void Work(size_t slot);

  Corvane::SlotComms m_comms;
  std::atomic<bool> m_stop{false};
  std::array<std::thread, Corvane::kSlotCount> m_workers;
  std::mutex m_lock;
  Corvane::PlantTestRunner* m_runner = nullptr;
};

// Remembers the table, the button, the messages and the finished slots.
class RecordingView : public Corvane::PlantTestView {
 public:
  void OnTable(const std::vector<std::vector<Corvane::TableCell>>& rows) override;
  void OnCell(int row, int column, const Corvane::TableCell& cell) override;
  void OnStartButton(const std::wstring& label, bool enabled) override;
  void OnRunFinished(const std::wstring& message) override;
  void OnSlotFinished(const Corvane::SlotTestReport& report) override;

  Corvane::TableCell Cell(int row, int column) const;
  // Every text the cell showed, in order.
  std::vector<std::wstring> CellHistory(int row, int column) const;
  std::vector<std::wstring> Messages() const;
  std::vector<Corvane::SlotTestReport> Reports() const;
  std::wstring ButtonLabel() const;
  bool ButtonEnabled() const;
  bool WaitMessages(size_t count, milliseconds limit) const;
  bool WaitReports(size_t count, milliseconds limit) const;

 private:
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<std::vector<Corvane::TableCell>> m_rows;
  std::map<std::pair<int, int>, std::vector<std::wstring>> m_history;
  std::vector<std::wstring> m_messages;
  std::vector<Corvane::SlotTestReport> m_reports;
  std::wstring m_label;
  bool m_enabled = true;
};

// The station's test cases with other time limits (milliseconds), in list order.
std::vector<FactoryTestCase> CasesWithLimits(const std::vector<int>& limits);


// Files in a folder whose names start with prefix.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix);

}  // namespace factorytest
