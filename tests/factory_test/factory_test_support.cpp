/*
 * Implements the helpers that the factory test suites share. A scripted board runs a thread that
 * reads command lines from its pseudo-terminal's master side and writes back whatever reply is
 * registered for each line. Slot pumps run one worker per slot; each worker waits on its slot's
 * serial control and either hands arriving input to the attached runner or reads it and drops it.
 * A recording view keeps the table, each cell's text history, the start button, the messages and
 * the slot reports under one mutex with a condition variable, so tests can wait on them. The pumps
 * hold a raw runner pointer, so stop them before that runner is destroyed.
 */
#include "factory_test_support.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <sstream>
#include <stdexcept>

#include "package/BurnItems.h"
#include "serial/SerialControl.h"
#include "whole_file.h"

namespace factorytest {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// ScriptedBoard

ScriptedBoard::ScriptedBoard() { m_thread = std::thread(&ScriptedBoard::Run, this); }

// The stop flag is set under the lock that Run checks it under. The join can take up to one 10 ms
// poll, plus the time to finish any reply still being written with its gaps.
ScriptedBoard::~ScriptedBoard() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bStop = true;
  }
  m_thread.join();
}

// Run copies the reply under the same lock, so a change made while a reply is being sent only
// affects lines read afterwards.
void ScriptedBoard::SetReply(const std::string& command, Reply reply) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_replies[command] = std::move(reply);
}

std::vector<ScriptedBoard::Line> ScriptedBoard::Lines() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lines;
}

std::vector<std::string> ScriptedBoard::Commands() const {
  std::vector<std::string> commands;
  for (const Line& line : Lines()) commands.push_back(line.text);
  return commands;
}

// Waits for at least `count` lines, not exactly `count`. Lines with no scripted reply count too.
// Returns false if the limit passes first.
bool ScriptedBoard::WaitCommands(size_t count, milliseconds limit) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, limit, [&] { return m_lines.size() >= count; });
}

void ScriptedBoard::Run() {
  std::string line;
  char buffer[256];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_bStop) return;
    }
    pollfd fd{m_pty.Master(), POLLIN, 0};
    // The 10 ms timeout bounds how long a stop request goes unseen. Timeouts and poll errors both
    // just loop back to the stop check.
    if (::poll(&fd, 1, 10) <= 0) continue;
    const ssize_t n = ::read(m_pty.Master(), buffer, sizeof buffer);
    // A failed or empty read is skipped rather than treated as the end of the device.
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      // Both CR and LF end a line. For "uart_test\r\n", the CR completes "uart_test" and the LF
      // then meets an empty line, which is dropped below.
      if (c != '\r' && c != '\n') {
        line.push_back(c);
        continue;
      }
      // Empty lines, such as the LF of a CR LF pair, are neither recorded nor answered.
      if (line.empty()) continue;
      Reply reply;
      bool answer = false;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // The line is recorded and waiters are woken before any reply is written, so WaitCommands
        // sees a command even when the board stays silent.
        m_lines.push_back(Line{line, Clock::now()});
        auto it = m_replies.find(line);
        if (it != m_replies.end()) {
          reply = it->second;
          answer = true;
        }
        m_changed.notify_all();
      }
      line.clear();
      // Chunks are written outside the lock, with `gap` before every chunk but the first. A Reply
      // with no chunks records the line and sends nothing, which is how tests make a board silent.
      // For example, chunks {"", "FACTORY_UART_OK\r\n"} with a 400 ms gap delay the real answer by
      // 400 ms. While a reply is being sent, this thread reads no further input.
      for (size_t chunk = 0; answer && chunk < reply.chunks.size(); ++chunk) {
        if (chunk > 0) std::this_thread::sleep_for(reply.gap);
        m_pty.Write(reply.chunks[chunk]);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// SlotPumps

SlotPumps::SlotPumps(const std::map<int, std::string>& devices) {
  // Short reopen and settle waits keep tests quick. A COM number with no device resolves to a path
  // under /nonexistent, so opening it fails; for example, COM9 becomes "/nonexistent/ttyCOM9".
  SerialControlOptions options;
  options.reopenWait = milliseconds(2);
  options.settleWait = milliseconds(1);
  options.resolveDevice = [devices](int com) {
    auto it = devices.find(com);
    return it == devices.end() ? "/nonexistent/ttyCOM" + std::to_string(com) : it->second;
  };
  // Each slot gets its own control before its worker starts, and worker `slot` only touches
  // m_comms[slot].
  for (size_t slot = 0; slot < m_comms.size(); ++slot) {
    m_comms[slot] = std::make_shared<SerialControl>(options);
    m_workers[slot] = std::thread(&SlotPumps::Work, this, slot);
  }
}

// The workers are stopped and joined before the ports close, so no worker is reading a port while
// it is being closed.
SlotPumps::~SlotPumps() {
  Stop();
  for (auto& comm : m_comms) comm->ClosePort();
}

void SlotPumps::SetRunner(Corvane::PlantTestRunner* runner) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_runner = runner;
}

// After the flag is set, each control's waiter is woken so that a worker blocked in WaitForInput
// returns at once instead of sitting out its 100 ms. The joinable check makes a second Stop, for
// example from the destructor after a test's own Stop, do nothing.
void SlotPumps::Stop() {
  m_stop = true;
  for (auto& comm : m_comms) comm->WakeWaiter();
  for (auto& worker : m_workers) {
    if (worker.joinable()) worker.join();
  }
}

void SlotPumps::Work(size_t slot) {
  while (!m_stop) {
    // A bounded wait, so that a line replaced or lost is looked at again.
    if (m_comms[slot]->WaitForInput(std::chrono::steady_clock::now() + milliseconds(100)) !=
        SerialControl::InputWait::Arrived) {
      // Timeouts and wake-ups without data only re-check m_stop.
      continue;
    }
    // The pointer is read under the lock so SetRunner, including SetRunner(nullptr), can swap it
    // between wake-ups. The runner itself is called without holding the lock.
    Corvane::PlantTestRunner* runner = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      runner = m_runner;
    }
    if (runner != nullptr && runner->DivertSlotInput(static_cast<int>(slot))) continue;
    // Not under test: the burn would read and drop it.
    std::vector<unsigned char> dropped;
    // A wake-up on a closed port is ignored. On an open port, the bytes are read into a local
    // buffer and discarded.
    if (m_comms[slot]->IsOpen()) m_comms[slot]->ReadComm(dropped);
  }
}

// ---------------------------------------------------------------------------------------------
// RecordingView

namespace {

// Where the cell (row, column) is in the table; nothing outside it.
std::optional<std::pair<size_t, size_t>> CellAt(
    const std::vector<std::vector<Corvane::TableCell>>& rows, int row, int column) {
  // A negative or too-large row yields nothing. The column is checked against that row's own
  // length, so rows of different lengths are handled.
  if (row < 0 || static_cast<size_t>(row) >= rows.size()) return std::nullopt;
  const size_t r = static_cast<size_t>(row);
  if (column < 0 || static_cast<size_t>(column) >= rows[r].size()) return std::nullopt;
  return std::make_pair(r, static_cast<size_t>(column));
}

}  // namespace

// Replaces the whole table but leaves the cell histories in place.
void RecordingView::OnTable(const std::vector<std::vector<Corvane::TableCell>>& rows) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_rows = rows;
  m_changed.notify_all();
}

void RecordingView::OnCell(int row, int column, const Corvane::TableCell& cell) {
  std::lock_guard<std::mutex> lock(m_lock);
  // An update to a cell outside the current table is not stored in the table, but it still goes
  // into the history. As a result, CellHistory can list texts for a cell that Cell reports as
  // empty.
  if (const auto at = CellAt(m_rows, row, column)) m_rows[at->first][at->second] = cell;
  m_history[{row, column}].push_back(cell.text);
  m_changed.notify_all();
}

void RecordingView::OnStartButton(const std::wstring& label, bool enabled) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_label = label;
  m_enabled = enabled;
  m_changed.notify_all();
}

void RecordingView::OnRunFinished(const std::wstring& message) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_messages.push_back(message);
  m_changed.notify_all();
}

void RecordingView::OnSlotFinished(const Corvane::SlotTestReport& report) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_reports.push_back(report);
  m_changed.notify_all();
}

Corvane::TableCell RecordingView::Cell(int row, int column) const {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto at = CellAt(m_rows, row, column);
  // Outside the table, a default TableCell comes back rather than an error.
  return at ? m_rows[at->first][at->second] : Corvane::TableCell{};
}

std::vector<std::wstring> RecordingView::CellHistory(int row, int column) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_history.find({row, column});
  return it == m_history.end() ? std::vector<std::wstring>() : it->second;
}

std::vector<std::wstring> RecordingView::Messages() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_messages;
}

std::vector<Corvane::SlotTestReport> RecordingView::Reports() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_reports;
}

std::wstring RecordingView::ButtonLabel() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_label;
}

bool RecordingView::ButtonEnabled() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_enabled;
}

bool RecordingView::WaitMessages(size_t count, milliseconds limit) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, limit, [&] { return m_messages.size() >= count; });
}

bool RecordingView::WaitReports(size_t count, milliseconds limit) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, limit, [&] { return m_reports.size() >= count; });
}

// ---------------------------------------------------------------------------------------------

std::vector<FactoryTestCase> CasesWithLimits(const std::vector<int>& limits) {
  // Limits are applied to cases by position. Extra limits are ignored, and cases beyond the list
  // keep their own; for example, {600, 600} on four cases changes only the first two.
  std::vector<FactoryTestCase> cases = FactoryTestCases();
  for (size_t i = 0; i < cases.size() && i < limits.size(); ++i) cases[i].timeLimitMs = limits[i];
  return cases;
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error_code overload, a missing or unreadable folder gives an empty result instead of
  // an exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 only checks whether the name begins with the prefix. Subfolders whose
    // names match are listed too.
    if (name.rfind(prefix, 0) == 0) files.push_back(entry.path().string());
  }
  return files;
}

}  // namespace factorytest
