/*
 * Records every callback a burn controller makes on its port table, so tests can inspect them
 * later, possibly from another thread. One mutex guards all recorded state. Rebuilding the rows
 * resets each row's text history and colours. Button, port-finished and run-ended callbacks wake a
 * condition variable, which the Wait methods block on with a time limit. Accessors return copies
 * taken under the lock, and port messages are recorded and then forwarded to the base class.
 */
#pragma once
// A port table for the burn tests that remembers everything the controller told it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/BurnView.h"

namespace burntest {

using Corvane::BurnView;
using Corvane::ButtonsState;
using Corvane::PortOutcome;
using Corvane::RowColour;
using Corvane::UI_BURNING;
using Corvane::UI_IDLE;
using std::chrono::milliseconds;

// A port table that remembers everything it was told.
class RecordingView : public BurnView {
 public:
  void OnRowsRebuilt(const std::vector<int>& comPorts,
                     const std::vector<RowColour>& colours) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_coms = comPorts;
    // Each COM gets a fresh, empty text history, so texts from before the rebuild are discarded.
    m_texts.assign(comPorts.size(), {});
    m_colours = colours;
  }
  void OnRowText(int row, const std::wstring& text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    // A row outside the last rebuild is dropped rather than indexed; with two rows, row 2 or row
    // -1 changes nothing.
    if (row >= 0 && row < static_cast<int>(m_texts.size())) m_texts[static_cast<size_t>(row)].push_back(text);
  }
  void OnRowColour(int row, RowColour colour) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (row >= 0 && row < static_cast<int>(m_colours.size())) m_colours[static_cast<size_t>(row)] = colour;
  }
  void OnButtons(const ButtonsState& buttons) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_buttons.push_back(buttons);
    // Wakes WaitIdle, which checks the whole button history.
    m_changed.notify_all();
  }
  void ShowStationMessage(const std::wstring& text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stationMessages.push_back(text);
  }
  // Recorded by board, and passed on as the default does (to ShowStationMessage).
  void ShowPortMessage(int comNumber, const std::wstring& text) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_portMessages.emplace_back(comNumber, text);
    }
    // Forwarded after the lock is released: the base passes the text to ShowStationMessage, which
    // takes m_lock again, and std::mutex cannot be locked twice by one thread.
    BurnView::ShowPortMessage(comNumber, text);
  }
  std::vector<std::wstring> PortMessages(int comNumber) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::wstring> out;
    for (const auto& [com, text] : m_portMessages) {
      if (com == comNumber) out.push_back(text);
    }
    return out;
  }
  void OnPortFinished(const PortOutcome& outcome) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_outcomes.push_back(outcome);
    m_changed.notify_all();
  }
  void OnRunEnded(uint64_t, bool stopped) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_runEnds.push_back(stopped);
    m_changed.notify_all();
  }
  // The end of a run is reported just after its buttons turn idle, from the slot that ended it.
  bool WaitRunEnded(milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Any recorded end satisfies this, including one from an earlier run, since m_runEnds is never
    // cleared.
    return m_changed.wait_for(lock, limit, [this] { return !m_runEnds.empty(); });
  }
  // One entry per run that ended: whether a stop ended it.
  std::vector<bool> RunEnds() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_runEnds;
  }

  // Waits until the buttons are idle again after a burn; false on time-out.
  bool WaitIdle(milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Idle at the end alone is not enough: the history [IDLE] fails, while [IDLE, BURNING, IDLE]
    // passes, so the initial idle state before a burn starts never counts.
    return m_changed.wait_for(lock, limit, [this] {
      return !m_buttons.empty() && m_buttons.back().state == UI_IDLE &&
             std::any_of(m_buttons.begin(), m_buttons.end(),
                         [](const ButtonsState& b) { return b.state == UI_BURNING; });
    });
  }
  std::wstring LastText(int row) const {
    std::lock_guard<std::mutex> lock(m_lock);
    // at() throws std::out_of_range for a row beyond the last rebuild; a row with no text yet
    // gives an empty string.
    return m_texts.at(static_cast<size_t>(row)).empty() ? std::wstring() : m_texts.at(static_cast<size_t>(row)).back();
  }
  std::vector<std::wstring> Texts(int row) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_texts.at(static_cast<size_t>(row));
  }
  RowColour Colour(int row) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_colours.at(static_cast<size_t>(row));
  }
  std::vector<PortOutcome> Outcomes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_outcomes;
  }
  std::optional<PortOutcome> OutcomeFor(int com) const {
    std::lock_guard<std::mutex> lock(m_lock);
    // When a COM finished more than once, its first outcome is returned.
    for (const auto& outcome : m_outcomes) {
      if (outcome.comNumber == com) return outcome;
    }
    return std::nullopt;
  }
  ButtonsState LastButtons() const {
    std::lock_guard<std::mutex> lock(m_lock);
    // Before any button report, this is a default-constructed state.
    return m_buttons.empty() ? ButtonsState{} : m_buttons.back();
  }
  std::vector<std::wstring> StationMessages() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stationMessages;
  }

 protected:
  // Protected so that subclasses can record under the same lock and notify the same condition.
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<int> m_coms;
  // Indexed like m_coms, with every text a row was given, oldest first.
  std::vector<std::vector<std::wstring>> m_texts;
  std::vector<RowColour> m_colours;
  std::vector<ButtonsState> m_buttons;
  std::vector<std::wstring> m_stationMessages;
  std::vector<std::pair<int, std::wstring>> m_portMessages;
  std::vector<PortOutcome> m_outcomes;
  std::vector<bool> m_runEnds;
};

}  // namespace burntest
