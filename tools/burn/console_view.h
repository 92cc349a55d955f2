#pragma once
// corvane-burn's port table: one live line per port on a terminal (redrawn in place), plain
// lines otherwise, and the messages of the burn printed above it.
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/BurnView.h"

class ConsoleView : public Corvane::BurnView {
 public:
  enum class Mode { Live, Plain, Quiet };

  // devices: COM number -> device path, for the lines. onFinished runs on the thread that ended
  // the port, before the view shows it.
  // onStopped likewise for a port that stop ended while it burned.
  ConsoleView(std::FILE* out, Mode mode, bool colour, std::function<std::string(int)> devices,
              std::function<void(const Corvane::PortOutcome&)> onFinished,
              std::function<void(const Corvane::PortOutcome&)> onStopped);
  ~ConsoleView() override;
  ConsoleView(const ConsoleView&) = delete;
  ConsoleView& operator=(const ConsoleView&) = delete;

  void OnRowsRebuilt(const std::vector<int>& comPorts,
                     const std::vector<Corvane::RowColour>& colours) override;
  void OnRowText(int row, const std::wstring& text) override;
  void OnRowColour(int row, Corvane::RowColour colour) override;
  void OnButtons(const Corvane::ButtonsState& buttons) override;
  void ShowStationMessage(const std::wstring& text) override;
  void ShowPortMessage(int comNumber, const std::wstring& text) override;
  void OnRunEnded(uint64_t runId, bool stopped) override;
  void OnPortFinished(const Corvane::PortOutcome& outcome) override;
  void OnPortStopped(const Corvane::PortOutcome& outcome) override;
  void OnPortOpenFailed(int comNumber, const std::wstring& reason) override;
  void OnBoardRecorded(const Corvane::BoardRecord& record) override;

  // Continuous mode: runs for every board recorded, before its line is printed.
  void SetOnBoardRecorded(std::function<void(const Corvane::BoardRecord&)> onRecorded) {
    m_onRecorded = std::move(onRecorded);
  }

  // An operator message (from the process's message sink), about a COM number or 0.
  void Message(int comNumber, const std::wstring& text);
  // Messages seen for a COM number, in order.
  std::vector<std::wstring> MessagesFor(int comNumber) const;
  std::wstring RowTextFor(int comNumber) const;
  // The burn could not open the port of this COM number (it got no slot and no outcome).
  bool OpenFailed(int comNumber) const;

  // Waits up to `wait` for the buttons to return to idle after having been busy or burning.
  // Waits for the end of the run that was started; true once it ended.
  bool WaitRunEnded(std::chrono::milliseconds wait);
  // Redraws the live lines now and stops redrawing them.
  void StopLive();

 private:
  struct Row {
    int com = 0;
    std::string device;
    std::wstring text;
    Corvane::RowColour colour = Corvane::RowColour::White;
    int lastPlainPercent = -1;
  };

  void RenderLocked();
  std::string RowLine(const Row& row) const;
  void PrintLocked(const std::string& line);
  void LiveLoop();

  std::FILE* const m_out;
  const Mode m_mode;
  const bool m_colour;
  std::function<std::string(int)> m_devices;
  std::function<void(const Corvane::PortOutcome&)> m_onFinished;
  std::function<void(const Corvane::PortOutcome&)> m_onStopped;
  std::function<void(const Corvane::BoardRecord&)> m_onRecorded;

  mutable std::mutex m_lock;
  std::set<int> m_openFailed;  // guarded by m_lock
  std::condition_variable m_changed;
  std::vector<Row> m_rows;
  std::map<int, std::vector<std::wstring>> m_messages;
  std::vector<std::string> m_pending;  // lines to print above the live block
  int m_drawnLines = 0;
  bool m_dirty = false;
  bool m_runEnded = false;
  bool m_sawBusy = false;
  bool m_liveStopped = false;
  std::thread m_liveThread;
};
