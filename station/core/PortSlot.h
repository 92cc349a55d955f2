#pragma once
// One port slot of the burn controller: its serial control, the wake-up of its thread, the thread,
// the session it runs and its state in the current run. The slot's thread does everything a port
// of a run does after the open: the start requests (a timed step between wake-ups) and the bytes
// the board sends.
//
// A slot's work belongs to a ticket: the run's burn number and the slot's generation, which moves
// on whenever the slot is given a port or has it taken away (stop, the port gone). Work done for
// an old ticket never touches the port, the row or the counts of a newer one.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/BurnView.h"
#include "core/SlotMachine.h"
#include "core/SlotSemaphore.h"
#include "core/UartCommon.h"
#include "package/StationSettings.h"

class SerialControl;
struct SerialControlOptions;

namespace Corvane {

// The start request a board's boot loader answers with "C".
inline constexpr unsigned char kStartRequest[] = {0x32, 0x0D, 0x0A};

struct SlotTicket {
  uint64_t burnId = 0;
  uint64_t generation = 0;
  friend bool operator==(const SlotTicket&, const SlotTicket&) = default;
};

// What a run burns and how, taken once when it starts: a settings change made meanwhile counts
// from the next run.
struct RunSnapshot {
  std::shared_ptr<const std::vector<BurnItem>> items;
  // Each item's bytes, read once for every slot of the run (null where the file could not be
  // read: the session then reads it at its start and fails there, as without a copy).
  std::shared_ptr<const std::vector<TarvikXmoderm::SharedFile>> itemBytes;
  // Each item's name as its row shows it (ItemShownName), made once rather than per packet.
  std::vector<std::wstring> itemNames;
  StationSettings line;  // rate, parity, data and stop bits of the opens
  int highRate = 0;
  std::chrono::milliseconds silenceLimit{0};  // 0: none
  // Wait for the board's acknowledgement of the end of the last item, silence limit or not.
  std::chrono::milliseconds endLimit{kDefaultEndLimitMs};
  // The pause after each port open of a batch (OPEN_STAGGER_MS); empty: the station's open wait.
  std::optional<std::chrono::milliseconds> openStagger;
  int retries = 0;  // attempts after the first at a board a new attempt may cure

  std::string PortSettings(int rate) const { return PortSettingsText(line, rate); }
  std::string OpenSettings() const { return PortSettings(line.m_iBaudRate); }
};
// The snapshot of these settings.
std::shared_ptr<const RunSnapshot> TakeRunSnapshot(const StationSettings& settings);

class PortSlot {
 public:
  using Clock = std::chrono::steady_clock;

  PortSlot(size_t index, const SerialControlOptions& options);
  PortSlot(const PortSlot&) = delete;
  PortSlot& operator=(const PortSlot&) = delete;

  size_t Index() const { return m_index; }
  SerialControl& Comm() const { return *m_comm; }
  const std::shared_ptr<SerialControl>& SharedComm() const { return m_comm; }
  SlotSemaphore& Wake() { return m_wake; }
  // The slot thread's wait for its next step: bytes on its port (read on this thread, so a
  // packet costs one wake-up), an interrupt or shutdown of Wake(), or the deadline. Signalled
  // when bytes arrived.
  SlotSemaphore::Wait Await(Clock::time_point deadline);
  // Without waiting, whether bytes wait on the port (read now).
  bool TakeInput();
  // Serialises the opens of the slot's port (a run's open, the slot's own reopen) with its writes.
  std::mutex& OpenLock() { return m_openLock; }
  std::thread& Thread() { return m_thread; }
  // Bytes last arrived on the port (steady clock ticks), set by the slot's thread as it reads.
  std::atomic<int64_t>& LastArrival() { return m_lastArrival; }

  // Guarded by the controller's state lock.
  SlotTicket ticket;
  // Its state, attempt and next timed step: written only by the controller's transition.
  SlotLife life;
  std::shared_ptr<UartCommon> session;
  std::shared_ptr<const RunSnapshot> run;
  bool lineFailed = false;   // a write to the port failed
  bool rateRefused = false;
  // Every item was sent and the board owes the acknowledgement of the end since this time
  // (unset: not yet).
  std::optional<Clock::time_point> endSent;
  // The thread is handling received bytes (the station is not waiting for the board), and when
  // it last stopped doing so.
  bool busy = false;
  Clock::time_point idleSince{};
  int requestsSent = 0;  // start requests of the current attempt
  PortOutcome outcome;
  // Position of the item that carries this board's identity in the run's list (-1: none), and
  // the run's item bytes with this board's copy of it: a later attempt at the board sends the same.
  int identityItem = -1;
  std::shared_ptr<const std::vector<TarvikXmoderm::SharedFile>> identityBytes;
  Zemora::Message rateRefusal;  // the station's message for a refused rate change
  // The slot's last open refused the device its name led to (its row says so).
  bool deviceRefused = false;

  // The slot's continuous cycle (guarded by the state lock, as above); its phase is the one its
  // state shows (PhaseOf).
  struct Cycle {
    int comNumber = 0;
    int boards = 0;  // boards taken since the mode started
    int burned = 0;
    int failed = 0;
    int percent = 0;  // of the board burning
    Clock::time_point waitSince{};  // the wait for the current board began
    PortOutcome result;             // the last board's, until its record is given
    // Whether the board is still in its socket once its burn ended: the line is back at its
    // opening rate, anything heard from the board since the end and when, the presence requests
    // written since it was last heard. A board that failed for its silence may only be erasing
    // and ask for its next item later: it is gone only once it was heard and fell quiet again,
    // or with its device.
    bool lineReset = false;
    bool heard = false;
    Clock::time_point heardAt{};
    int unheardRequests = 0;
    bool mayWake = false;
    // Start requests while waiting, on a device the wait itself opened (not the last board's,
    // which may still be there, booted and silent).
    bool openedForWait = false;
    int requestsOnOpen = 0;
  } cycle;

  // What OnSlotCycle last told (guarded by PublishLock).
  SlotCycle published;
  std::mutex& PublishLock() { return m_publishLock; }

  // Forgets everything of the last run but the slot's state (the controller's Reset event): the
  // device its port was noted to be is forgotten too. The first open of a run notes what the port's device is; every later
  // open finds that device again (or one handed over, see device_identity::SameDevice, which is
  // noted in its place) or is refused before anything reaches the device (DeviceRefused).
  void Reset();
  // What the port was noted to be (PortSlot.cpp).
  struct DeviceNote;
  // Forgets what the last burn found: the board's answer, its end, its faults, its outcome.
  void ForgetBurn();

 private:
  void NoteArrival();

  const size_t m_index;
  const std::shared_ptr<DeviceNote> m_deviceNote;  // shared with the port's open
  std::shared_ptr<SerialControl> m_comm;
  SlotSemaphore m_wake;
  std::mutex m_openLock;
  std::mutex m_publishLock;
  std::thread m_thread;
  std::atomic<int64_t> m_lastArrival{0};
};

}  // namespace Corvane
