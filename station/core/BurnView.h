#pragma once
// What the burn controller tells the people watching it. The window implements this on top of its
// port table (marshalling every call to its UI thread); the command line prints. The controller
// calls these from its own threads (UI, worker, handshake) and never waits for an answer, except
// for ShowStationMessage, which blocks like a message box.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Corvane {

// Background of every cell of a port table row.
enum class RowColour { White, Yellow, Green, Red };

// State of the burn and factory buttons.
enum BurnUiState { UI_IDLE = 0, UI_BUSY = 1, UI_BURNING = 2 };

// Buttons 1030 (burn/stop), 1014 (factory firmware) and the full-erase check box 1053.
struct ButtonsState {
  BurnUiState state = UI_IDLE;
  bool enabled = true;           // all three controls
  std::wstring burnLabel;        // "烧录" or "停止"
  std::wstring factoryLabel;     // "工厂测试" or "烧录测试固件中"
};

// Why a port of a burn failed; None for a port that succeeded or never got a slot.
// Timeout: the board answered and then stayed silent past the station's silence limit.
enum class FailureClass { None, Port, Handshake, Transfer, RateChange, Timeout };
const char* FailureClassName(FailureClass failure);

// One item of the burn as the port sent it.
struct SentItem {
  std::string path;   // ANSI, relative to the station root
  std::wstring key;
  uint64_t size = 0;  // bytes sent: 0 for an item the board asked to skip
  bool skipped = false;
};

// The end of one port's burn, reported once per port that got a slot.
struct PortOutcome {
  int slot = -1;
  int comNumber = 0;
  bool success = false;
  FailureClass failure = FailureClass::None;
  std::wstring failureText;                  // row text or message that explains the failure
  std::vector<SentItem> items;               // items completed, in order
  uint64_t bytesWritten = 0;                 // everything written to the port after the first "C"
  uint64_t payloadBytes = 0;                 // file bytes of the completed items
  int handshakeRetries = 0;                  // start requests after the first one
  int naksSeen = 0;                          // packet repeats the board asked for
  std::chrono::steady_clock::time_point opened;    // port opened by StartBurn
  std::chrono::steady_clock::time_point answered;     // first "C" (unset when never answered)
  std::chrono::steady_clock::time_point firstPacket;  // first data packet written (unset: none)
  std::chrono::steady_clock::time_point finished;
};

class BurnView {
 public:
  virtual ~BurnView() = default;

  // The port table was rebuilt from these COM numbers (row r shows comPorts[r]); every row starts
  // with an empty state text and the colour given.
  virtual void OnRowsRebuilt(const std::vector<int>& comPorts,
                             const std::vector<RowColour>& colours) = 0;
  // Column 2 ("设备状态") of one row.
  virtual void OnRowText(int row, const std::wstring& text) = 0;
  virtual void OnRowColour(int row, RowColour colour) = 0;
  virtual void OnButtons(const ButtonsState& buttons) = 0;
  // The burn is about to open the port of this row (opens take a while each).
  virtual void OnPortOpening(int row) { (void)row; }

  // An operator message of the burn ("未发现设备", a refused rate). Blocks until answered; the
  // default hands it to the process's message sink.
  virtual void ShowStationMessage(const std::wstring& text);

  // One port of the burn ended (after its row was painted).
  virtual void OnPortFinished(const PortOutcome& outcome) { (void)outcome; }
  // Stop ended a port that was still burning; what it had done so far.
  virtual void OnPortStopped(const PortOutcome& outcome) { (void)outcome; }
  // A run that started has ended, once per run: every port finished, or stop. Called after the
  // buttons went back to idle.
  virtual void OnRunEnded(bool stopped) { (void)stopped; }

  // The factory test button was pressed: a factory test window from an earlier burn goes away.
  virtual void OnFactoryTestReset() {}
  // Factory burn: a slot's board now runs the test firmware; the factory test takes it over.
  virtual void OnFactorySlotBurned(int slot, int comNumber) {
    (void)slot;
    (void)comNumber;
  }
  // Lets the factory test read a slot's received data itself while its test runs on that slot.
  // Returns true when it handled the data (the burn then does not read it).
  virtual bool DivertSlotInput(int slot) {
    (void)slot;
    return false;
  }
};

}  // namespace Corvane
