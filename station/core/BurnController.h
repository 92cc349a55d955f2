#pragma once
// The station's burn machinery without a window: kSlotCount port slots (serial control, wake-up
// semaphore, worker thread), the start of a burn, the start request to each board, the flow of
// received bytes into the port sessions, their write and rate-change callbacks, the end of each
// port and of the burn, and stop. The window and the command line drive it the same way and watch
// it through a BurnView.
//
// Threads. The caller's thread is the "UI thread": it presses the buttons (PressBurn,
// PressFactory), refreshes the port list and runs the burn preparation and the port opens. Each
// slot's own thread (see PortSlot) sends the start requests of its port and runs everything its
// session does. Views are called from all of them.
//
// Every run has a number and every slot a generation; work done for an earlier ticket never
// touches a port or a row of a later one, and a slot whose line fails during its burn fails
// instead of burning for ever. A watch thread fails a slot whose board answered and then stayed
// silent past the station's silence limit, so that every burn ends by itself.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/BoardIdentity.h"
#include "core/BurnView.h"
#include "core/ContinuousRun.h"
#include "core/StationLock.h"
#include "core/PortSlot.h"
#include "core/PortTable.h"
#include "core/SlotMachine.h"
#include "core/UartCommon.h"

class SerialControl;

namespace Corvane {

// Four hubs of twelve ports: the sockets one station serves at once.
constexpr int kSlotCount = 48;

// The fixed waits of a burn; tests shorten them.
struct BurnTimings {
  std::chrono::milliseconds handshakeWait{1000};  // after each start request
  std::chrono::milliseconds reopenWait{1000};     // opening a port that was open: after closing it
  std::chrono::milliseconds openSettle{500};      // at the end of every open
  std::chrono::milliseconds rateChangePause{5};   // after the high rate was put on a port
  std::chrono::milliseconds writeStallLimit{5000};  // a write that moves nothing this long fails
  // The time of the slots' transitions and of their outcomes; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};
// The silence limit is the station setting SILENCE_LIMIT (StationSettings::m_iSilenceLimitMs),
// taken when a burn starts.

// Start requests sent to a board before it counts as not answering.
constexpr int kStartRequestAttempts = 3;

// The continuous mode's settings as the station stores them.
ContinuousSettings StationContinuousSettings(const StationSettings& settings);

class BurnController {
 public:
  // Runs the burn preparation (unpack, item table, head.bin) on the UI thread; factory mode is
  // the factory test firmware. False stops the burn before any port is opened.
  using PrepareFunc = std::function<bool(bool factoryMode)>;

  // Builds the slots and starts their workers. Each session's callbacks are bound to its slot and
  // ticket, so controllers never share anything through the process.
  explicit BurnController(BurnView& view, const BurnTimings& timings = {},
                          std::function<std::string(int comNumber)> resolveDevice = {});
  // Ends the slots' threads and closes every port.
  ~BurnController();
  BurnController(const BurnController&) = delete;
  BurnController& operator=(const BurnController&) = delete;

  void SetPrepare(PrepareFunc prepare);

  // The port table: replaces the COM numbers (rows in this order). A slot of the current burn
  // whose COM number is gone returns to idle and its port is closed; if it was burning, it counts
  // as finished (failed) so the burn still ends.
  void SetComPorts(const std::vector<int>& comPorts);
  std::vector<int> ComPorts() const;
  // Row of a COM number in the port table, -1 if absent.
  int FindRow(int comNumber) const;
  // Column 2 of a row as last written ("" for an unknown row).
  std::wstring RowText(int row) const;
  RowColour GetRowColour(int row) const;

  // Burn button: starts a burn when idle (rows cleared, prepare, then StartBurn, or the
  // continuous mode when it is on), stops whichever runs. Returns whether a run is going on
  // afterwards.
  bool PressBurn();
  // What the next PressBurn starts: a batch, or the continuous mode with these settings. A
  // change while a run goes on counts from the next start.
  void SetContinuous(bool on, ContinuousSettings settings = {});
  bool IsContinuous() const;
  ContinuousSettings GetContinuousSettings() const;
  // The continuous mode runs (started and not yet ended).
  bool IsContinuousRunning() const { return m_bContinuousRunning.load(); }
  // Factory test button: burns the factory test firmware; ignored while burning.
  bool PressFactory();

  // Opens every port of the table on the next free slot and starts its handshake. False when no
  // port is known ("未发现设备") or none could be opened.
  bool StartBurn();
  // Stop: closes the ports of the burn, burning slots back to idle and their rows white (ports
  // that had ended keep their result's colour), buttons idle.
  void StopBurn();
  // Stop asked for from any thread (a signal watcher, a stop button while the ports open): the
  // port opens of StartBurn end before the next open and within their waits. The caller's
  // thread still calls StopBurn for a burn that had started.
  void RequestStop();

  bool IsBurning() const { return m_bBurning.load(); }
  bool IsFactoryMode() const { return m_bFactoryMode.load(); }
  SlotState GetSlotState(int slot) const;
  // The number of the current run (or of the last one); OnRunEnded tells it.
  uint64_t RunId() const;
  int FinishedCount() const;
  int SessionCount() const;

  // Where boards get their own identity (null: none is handed out). Set while no run goes on;
  // the source outlives the controller's runs.
  void SetIdentitySource(BoardIdentitySource* source) { m_identity.store(source); }

  // The serial control of a slot (fixed for the controller's life): the factory test takes over
  // the ports of a factory burn's boards on the controls they were burnt on.
  std::shared_ptr<SerialControl> GetSlotComm(int slot) const {
    return m_slots.at(static_cast<size_t>(slot))->SharedComm();
  }

 private:
  // The steps of a batch's port opens, with what they have opened so far (BatchStart.cpp).
  class BatchOpening;
  // What FinishPort decided for a slot's attempt under the state lock.
  struct AttemptEnd;
  // The steps of the slots' threads, each one pass of a slot's work with what it took under the
  // state lock: a start request (PortHandshake.cpp), the bytes received and a session's write
  // (PortWorker.cpp), a cycling slot's timed step (PortCycle.cpp).
  class HandshakeStep;
  class InputPass;
  class SessionWrite;
  class CycleStepRun;
  // What the end of the continuous mode collects from the slots it takes out of the mode.
  struct CycleEnd;

  void SetBurnUiState(BurnUiState state);
  void ApplyUiStateLocked(BurnUiState state);
  // Returns the buttons to idle when the burn burnId is still the current one.
  void EndBurnIfCurrent(uint64_t burnId);
  // Tells the view once that the run ended; under m_uiLock.
  void EndRunLocked(bool stopped);
  // The one writer of a slot's state: the event at the controller's clock, logged once. False
  // when the event means nothing in the slot's state. Under m_stateLock.
  bool MoveLocked(PortSlot& slot, SlotEvent event);
  std::chrono::steady_clock::time_point Now() const;
  // The one check of every piece of a slot's work: the slot still holds this ticket (and, with
  // requireBurning, still asks, waits or burns). Under m_stateLock.
  bool HoldsTicketLocked(const PortSlot& slot, const SlotTicket& ticket,
                         bool requireBurning) const;
  bool HoldsTicket(const PortSlot& slot, const SlotTicket& ticket, bool requireBurning) const;
  // A new run: its number, every slot reset onto a ticket of it, no port mapped to a slot yet.
  // Returns the run's number. Under m_stateLock.
  uint64_t NewRunLocked();
  // A stop was asked for (RequestStop) or the controller shuts down.
  bool StopRequested() const;
  // A port left the port table: the slot serving it (of the current run, or cycling on it)
  // returns to idle, its port closes and a burning port counts as failed. Under the port
  // table's lock.
  void ReleaseIfPortGone(PortSlot& slot, std::vector<PortOutcome>& gone,
                         std::vector<BoardRecord>& records, uint64_t& burnId);
  // The opened ports of a batch get their sessions, the buttons go to burning and each slot's
  // thread sends its first start request.
  void BeginHandshakes(const std::shared_ptr<const RunSnapshot>& run, const BatchOpening& opens);

  // The slot's thread: waits for bytes or for its next start request.
  void PortWorker(size_t index);
  // The due start request of a slot, if any: "2" CR LF up to three times, a wait after each,
  // until the board answers with its first "C" (PortHandshake.cpp).
  void StartHandshake(PortSlot& slot);

  // Bytes of a slot's port: boot chatter until the board's first "C", then its session's input
  // (PortWorker.cpp).
  void ProcessPortInput(PortSlot& slot);
  // Ends one attempt of a port: a failure a new attempt may cure, with attempts left, burns the
  // board again from its start request; otherwise the port ends: closed, counted, its row painted
  // (green with "下载完成", or red, with failureText when showFailureText). A worker's request
  // (requireBurning) is ignored once the slot stopped; a port ends at most once per ticket.
  void FinishPort(PortSlot& slot, bool success, const SlotTicket& ticket, bool requireBurning,
                  FailureClass failure, const Zemora::Message& failureMessage,
                  bool showFailureText);
  AttemptEnd EndAttempt(PortSlot& slot, bool success, const SlotTicket& ticket,
                        bool requireBurning, FailureClass failure,
                        const Zemora::Message& failureMessage);
  // A cycling slot's board ended: it stays in the slot's view until it has left its socket.
  // True when it reaches the board limit. Under m_stateLock.
  bool KeepEndedBoardLocked(PortSlot& slot, const PortOutcome& outcome, FailureClass failure);
  // The failed attempt becomes an earlier one and the board is asked again, when its failure
  // may be cured and the run allows another attempt. Under m_stateLock.
  bool RetryLocked(PortSlot& slot, FailureClass failure, const std::wstring& failureText);
  // The others go on; the slot asks its board again from its start request.
  void AskAgain(PortSlot& slot, int comNumber, FailureClass failure, int nextAttempt,
                bool cycling);
  // The row of an ended port: green with "下载完成", or red with why.
  void PaintEndedRow(int comNumber, bool success, bool cycling,
                     const Zemora::Message& failureMessage, bool showFailureText);
  // A run starts: no row shows anything of the last one (text, colour) while it prepares.
  void ClearRows();
  // Under the port table's lock.
  void SetRowTextLocked(int row, const Zemora::Message& message);
  void SetRowColourLocked(int row, RowColour colour);
  bool SameBurn(uint64_t burnId) const;
  // The slot serving a COM number in the current run; nullptr when none.
  PortSlot* SlotOfPort(int comNumber);
  // The pause of a slot's port open; false when stop or shutdown cut it short.
  bool OpenPause(std::chrono::milliseconds wait);
  // Fails the slots whose answered board stayed silent past the limit; runs until shutdown.
  void SilenceWatch();
  // A fresh session of the run for the slot's port, its callbacks bound to the slot and its
  // current ticket. Under m_stateLock.
  std::shared_ptr<UartCommon> NewSessionLocked(const RunSnapshot& run, PortSlot& slot,
                                               int comNumber);
  // The session's callbacks, on the slot's thread: work of a ticket the slot no longer holds
  // touches neither its port nor its row.
  void WritePortData(PortSlot& slot, const SlotTicket& ticket, int comNumber, const char* bytes,
                     int count, int packetsSent, int packetsTotal);
  bool ChangePortRate(PortSlot& slot, const SlotTicket& ticket, int comNumber, int rate);

  // The continuous mode (PortCycle.cpp). Starts every slot's cycle on the ports of the table.
  bool StartContinuous(const ContinuousSettings& settings);
  // The slots take the cycled ports, one each, and are armed for their first board.
  // Under m_stateLock.
  void BeginCycleLocked(const std::shared_ptr<const RunSnapshot>& run,
                        const ContinuousSettings& settings, const std::vector<int>& cycled);
  // The slot is ready for the next board: a new ticket and session, waiting. Under m_stateLock.
  void ArmForBoardLocked(PortSlot& slot, PortSlot::Clock::time_point now, SlotEvent event);
  // The slot's first "C" of a board: true when the slot takes the board (always in a batch; in
  // the continuous mode while the board limit allows). Under m_stateLock.
  bool TakeBoardLocked(PortSlot& slot);
  // The timed step of a cycling slot: opening its device, a start request while it waits for a
  // board, a presence request while its last board is in the socket.
  void CycleStep(PortSlot& slot);
  // Bytes of a cycling slot whose board's burn has ended: answers to the presence requests.
  void CycleInput(PortSlot& slot);
  // The record of the slot's burned board as it stands at now (still in its socket, or gone).
  // Under m_stateLock.
  BoardRecord BurnedBoardLocked(const PortSlot& slot, PortSlot::Clock::time_point now) const;
  // The slot's last board left its socket: its record, then the wait for the next.
  void BoardGone(PortSlot& slot, const SlotTicket& ticket);
  // The device of a waiting slot went away after start requests it never answered: a board came
  // and went without a word, and counts as failed. Its record, when there was one; the slot
  // opens its device again. True when the board limit is reached.
  bool DeviceLeftUnanswered(PortSlot& slot, const SlotTicket& ticket);
  // Ends the continuous mode: stop (boards in a burn recorded as stopped) or the board limit.
  void EndContinuous(bool stopped);
  // The slot leaves the mode: its board's record, if any, in end. Under m_stateLock.
  void LeaveCycleLocked(PortSlot& slot, PortSlot::Clock::time_point now, CycleEnd& end);
  // The rows of the slots that left the mode, as the mode ended. Under the port table's lock.
  void PaintEndedCycleRowsLocked(const CycleEnd& end, bool stopped);
  // Which device a slot's port is (PortDevice.cpp). Warns the operator of the ports named by the
  // kernel's device names, which another device may take after a re-plug.
  void WarnKernelNames(const std::vector<int>& comNumbers);
  // After a cycling slot's open: a refused device is told on its row and in the log once, and
  // the row shows the slot's phase again once its own device is back.
  void ShowDeviceRefusal(PortSlot& slot, const SlotTicket& ticket, bool refused);
  // Tells the view the slot's cycle when it changed, painting its row for a new phase (every
  // phase with repaint, after the table was rebuilt).
  void PublishCycle(PortSlot& slot, bool repaint = false);
  // Paints the row of the cycle's phase. Under the port table's lock.
  void PaintCycleRowLocked(const SlotCycle& cycle, bool repaint, bool resultOk,
                           const Zemora::Message& resultText);

  // The board identity hook (PortIdentity.cpp). A run may start (its message shown otherwise);
  // the board that just answered on the slot gets its identity and its own copy of the item, or
  // fails without a byte sent; a board's burn ended and its values are settled.
  bool BeginIdentityRun(const RunSnapshot& run);
  bool TakeIdentity(PortSlot& slot, const SlotTicket& ticket, UartCommon& session);
  void SettleIdentity(const PortOutcome& outcome);

  // Takes the station lock for a burn; false (the operator told who holds it) when another
  // program burns on this station.
  bool TakeStationLock();

  BurnView& m_view;
  const BurnTimings m_timings;
  // COM number to device, as the slots' opens resolve it; empty: the port catalogue.
  const std::function<std::string(int comNumber)> m_resolveDevice;
  PrepareFunc m_prepare;

  // Serialises the buttons' state changes; taken before m_stateLock, never under the others.
  mutable std::mutex m_uiLock;
  Zemora::MessageId m_burnLabel;
  Zemora::MessageId m_factoryLabel;
  bool m_runOpen = false;  // a run started and has not ended; guarded by m_uiLock

  // Fixed for the life of the controller. Lock order: a slot's open lock, then the port table's
  // lock, then m_stateLock.
  std::array<std::unique_ptr<PortSlot>, static_cast<size_t>(kSlotCount)> m_slots;

  // Guarded by m_stateLock (a leaf lock: nothing else is taken while it is held), as are the
  // slots' run states.
  mutable std::mutex m_stateLock;
  std::condition_variable m_stateChanged;
  std::unordered_map<int, size_t> m_portToSlot;  // COM number -> slot, current run
  uint64_t m_burnId = 0;
  bool m_bShutdown = false;
  bool m_stopRequested = false;  // RequestStop: until the next press of a burn button
  uint64_t m_stopCount = 0;      // stops so far; a change cuts the waits of port opens
  std::thread m_silenceWatch;
  ContinuousRun m_cycle;  // the continuous mode's run: its settings and boards

  PortTable m_table;

  std::atomic<bool> m_bBurning{false};
  std::atomic<bool> m_bContinuousRunning{false};
  bool m_continuous = false;  // guarded by m_uiLock, as is m_continuousSettings
  ContinuousSettings m_continuousSettings;
  std::atomic<bool> m_bFactoryMode{false};

  std::atomic<BoardIdentitySource*> m_identity{nullptr};

  // Held from a burn button press until the burn is idle again.
  std::unique_ptr<StationLock> m_stationLock;
};

}  // namespace Corvane
