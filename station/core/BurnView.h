#pragma once
// What the burn controller tells the people watching it. The window implements this on top of its
// port table (marshalling every call to its UI thread); the command line prints. The controller
// calls these from its own threads (UI, worker, handshake) and never waits for an answer, except
// for ShowStationMessage, which blocks like a message box and is only called from the thread that
// pressed a button: a slot's own failures travel in its outcome and its row.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zemora/message.h"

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
  // The labels' message ids, for a view that translates.
  Zemora::MessageId burnLabelId = Zemora::MessageId::Burn;
  Zemora::MessageId factoryLabelId = Zemora::MessageId::Factory;
};

// Why a port of a burn failed; None for a port that succeeded or never got a slot.
// Timeout: the board answered and then stayed silent past the station's silence limit.
// EndUnconfirmed: every item was sent but the board never acknowledged the end of the last one.
// Identity: the board could not be given its own identity (a pool ran dry, a duplicate label, the
// ledger failed); nothing was sent to it.
enum class FailureClass { None, Port, Handshake, Transfer, RateChange, Timeout, EndUnconfirmed,
                          Identity };
const char* FailureClassName(FailureClass failure);

// One item of the burn as the port sent it.
struct SentItem {
  std::string path;   // ANSI, relative to the station root
  std::wstring key;
  uint64_t size = 0;  // bytes sent: 0 for an item the board asked to skip
  bool skipped = false;
};

// An attempt at a board that failed and was followed by another one on the same slot.
struct AttemptFailure {
  FailureClass failure = FailureClass::None;
  std::wstring text;
};

// The end of one port's burn, reported once per port that got a slot.
struct PortOutcome {
  int slot = -1;
  int comNumber = 0;
  bool success = false;
  FailureClass failure = FailureClass::None;
  std::wstring failureText;                  // row text or message that explains the failure
  Zemora::Message failureMessage;            // the same as a message id and its arguments
  std::vector<SentItem> items;               // items completed, in order
  uint64_t bytesWritten = 0;                 // everything written to the port after the first "C"
  uint64_t payloadBytes = 0;                 // file bytes of the completed items
  int handshakeRetries = 0;                  // start requests after the first one
  int naksSeen = 0;                          // packet repeats the board asked for
  std::chrono::steady_clock::time_point opened;    // port opened by StartBurn
  std::chrono::steady_clock::time_point answered;     // first "C" (unset when never answered)
  std::chrono::steady_clock::time_point firstPacket;  // first data packet written (unset: none)
  std::chrono::steady_clock::time_point finished;
  int attempt = 1;                           // this board's attempt on its slot (1: the first)
  std::vector<AttemptFailure> earlierAttempts;  // why each attempt before this one failed
  // The board's identity values by pool ("wifimac", "btsn", "sn") and its scanned label; empty
  // where the station hands out none.
  std::map<std::string, std::string> identity;
  std::string label;
  // The first packet of the item carrying the identity was written: the values may be in the
  // board's flash.
  bool identitySent = false;
};

// A slot's place in its continuous cycle: wait for a board, burn it, show the result (Done or
// Failed), wait until the board is taken away (RemoveBoard), wait for the next.
enum class CyclePhase { WaitingForBoard, Burning, Done, Failed, RemoveBoard };
const char* CyclePhaseName(CyclePhase phase);

struct SlotCycle {
  int slot = -1;
  int row = -1;  // port table row of the slot's port (-1: not in the table)
  int comNumber = 0;
  CyclePhase phase = CyclePhase::WaitingForBoard;
  int percent = 0;  // Burning: progress of this board
  int burned = 0;   // boards this slot burned since the mode started
  int failed = 0;   // boards this slot failed since the mode started
  friend bool operator==(const SlotCycle&, const SlotCycle&) = default;
};

// One board of the continuous mode, recorded once it left its socket (or at stop).
struct BoardRecord {
  PortOutcome outcome;  // as in a batch
  int boardNumber = 0;  // the slot's count of boards, this one included
  std::chrono::milliseconds waitedForBoard{0};    // from the slot's last board gone (or start)
  std::chrono::milliseconds burning{0};           // first answer to the end of the burn
  std::chrono::milliseconds waitedForRemoval{0};  // end of the burn to the board gone
  bool removed = false;  // false: the mode stopped before the board left
  bool stopped = false;  // the mode stopped during its burn
  // A board that came and went without answering: it ended in no OnPortFinished, so this record
  // is the only word of its failure.
  bool unanswered = false;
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
  // The same with the text's message id and arguments, for a view that translates; the default
  // passes the text on.
  virtual void OnRowMessage(int row, const Zemora::Message& message) {
    OnRowText(row, message.text);
  }
  virtual void OnRowColour(int row, RowColour colour) = 0;
  virtual void OnButtons(const ButtonsState& buttons) = 0;
  // The burn is about to open the port of this row (opens take a while each).
  virtual void OnPortOpening(int row) { (void)row; }
  // The port of a burn could not be opened (its row is red and says so); why, in the serial
  // layer's words. The port gets no slot and no outcome.
  virtual void OnPortOpenFailed(int comNumber, const std::wstring& reason) {
    (void)comNumber;
    (void)reason;
  }

  // An operator message of the burn ("未发现设备", a refused rate). Blocks until answered; the
  // default hands it to the process's message sink.
  virtual void ShowStationMessage(const std::wstring& text);
  // The same with its message id; the default passes the text on.
  virtual void OnStationMessage(const Zemora::Message& message) { ShowStationMessage(message.text); }

  // A message about one port's board in a batch (the transfer engine's failure, a refused rate),
  // from that slot's thread; its text is in the port's outcome and row as well. Continuous mode
  // never calls it. The default hands it to ShowStationMessage.
  virtual void ShowPortMessage(int comNumber, const std::wstring& text) {
    (void)comNumber;
    ShowStationMessage(text);
  }
  // The same with its message id; the default passes the text on.
  virtual void OnPortMessage(int comNumber, const Zemora::Message& message) {
    ShowPortMessage(comNumber, message.text);
  }

  // One port of the burn ended (after its row was painted).
  virtual void OnPortFinished(const PortOutcome& outcome) { (void)outcome; }
  // Stop ended a port that was still burning; what it had done so far.
  virtual void OnPortStopped(const PortOutcome& outcome) { (void)outcome; }
  // Continuous mode: a slot's phase, progress or counts changed.
  virtual void OnSlotCycle(const SlotCycle& cycle) { (void)cycle; }
  // Continuous mode: a board left its socket (or the mode stopped); once per board.
  virtual void OnBoardRecorded(const BoardRecord& record) { (void)record; }
  // A run that started has ended, once per run: every port finished, or stop. Called after the
  // buttons went back to idle. runId is the controller's RunId() of that run, so that a late end
  // of a run is never taken for the end of the next one.
  virtual void OnRunEnded(uint64_t runId, bool stopped) {
    (void)runId;
    (void)stopped;
  }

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
