#pragma once
// The factory test without a window: after a factory burn, every board runs the factory test list
// on the port it was burnt on, one test after the other; each outcome lands in a table with one
// row per port slot and one column per test, and everything a board sends while under test goes
// to its receive log. The window (Cplanttest) and the command line are views of it.
//
// Threads. Each slot start runs on a starter thread of its own; the slot's received data comes on
// the thread that calls OnSlotData (a burn worker); time limits fire on the runner's timer thread;
// the window's events come on the caller's thread. Every event of one slot runs under that slot's
// lock, so a slot's test objects are used by one thread at a time while slots run side by side.
// The slot states, COM numbers, run flags and the table sit under one table lock, taken after a
// slot lock and never before one; views are called with it held.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/BurnController.h"
#include "factory_test/FactoryTestList.h"
#include "factory_test/PlantTestView.h"
#include "factory_test/ReceiveLog.h"
#include "factory_test/SlotTimers.h"

class SerialControl;

namespace Corvane {

enum TestState { TEST_IDLE = 0, TEST_RUNNING = 1, TEST_DONE = 2 };

struct PlantTestOptions {
  // Between the microphone test's start command and "record_test_start labs".
  std::chrono::milliseconds micPause{200};
  // Folder of the receive logs; empty: the station's Logs folder.
  std::wstring logFolder;
};

using SlotComms = std::array<std::shared_ptr<SerialControl>, kSlotCount>;

// Widths of the table's columns for a usable width (the list's width less a vertical scroll bar):
// 5, 5, 12, 12 and 12 per cent, and the test columns share the rest equally.
std::vector<int> PlantTestColumnWidths(int usableWidth, int testCount);

class PlantTestRunner : public PlantTestWindow {
 public:
  explicit PlantTestRunner(FactoryTestList list = MakeFactoryTestList(),
                           PlantTestOptions options = {});
  // Ends every running slot as closing does, then waits for its threads.
  ~PlantTestRunner() override;
  PlantTestRunner(const PlantTestRunner&) = delete;
  PlantTestRunner& operator=(const PlantTestRunner&) = delete;

  // --- Given by the burn controller, on the thread that finished a slot's burn.
  // The twelve serial controls, in slot order (m_comms).
  void SetComms(const SlotComms& comms);
  // The slot's board is ready for testing on this COM number (m_slotComNumber).
  void SetSlotComNumber(int slot, int comNumber);
  // After SetSlotComNumber: shows the COM number and, during a run, starts the slot at once.
  void OnSlotBurned(int slot);
  // The slot is TEST_RUNNING: its received data belongs to the test (a slot without entry is not).
  bool IsSlotUnderTest(int slot) const;
  // A port worker's wake-up: when the slot is under test, handles its data (OnSlotData) and
  // returns true; otherwise false and the burn reads the data.
  bool DivertSlotInput(int slot);
  // Data arrived on the slot's control: every byte goes to the receive log and to the current test.
  void OnSlotData(int slot);

  // --- The window.
  // The view to tell; null detaches. A new view gets the table and the button at once.
  void AttachView(PlantTestView* view);
  // Window initialisation: slot states to TEST_IDLE, twelve fresh rows with their numbers and the
  // COM numbers known so far.
  void OnInitDialog();
  // Start button: clears the rows and starts every ready slot.
  void OnBnClickedStart();
  // Click on a cell: confirms a running manual test, or repeats one test of a finished slot.
  // A row outside the table is ignored.
  void OnListClick(int row, int column);
  // Closing the window: running slots end (their current test with no outcome) and return to
  // TEST_IDLE with their ports and logs closed; the rows are removed.
  void OnClose();

  // --- What the window shows.
  const std::vector<std::wstring>& ColumnTitles() const { return m_titles; }
  int RowCount() const;
  TableCell Cell(int row, int column) const;
  std::wstring StartButtonLabel() const;
  bool StartButtonEnabled() const;
  int SlotTestState(int slot) const;
  SlotTestReport SlotReport(int slot) const;
  // Runs that ended with "测试完成！".
  int FinishedRuns() const;
  // Waits until no run is in progress; false when the limit passed first.
  bool WaitRunOver(std::chrono::milliseconds limit) const;

  // --- PlantTestWindow: used by the test objects, with the slot's lock held.
  bool IsRunning() const override;
  void SendCommand(int slot, const char* text, size_t length) override;
  void SetCell(int slot, int column, const std::wstring& text, CellColour background) override;
  void SetTimer(int slot, std::chrono::milliseconds limit) override;
  void KillTimer(int slot) override;
  void RecordResult(int slot, int column, const std::wstring& text,
                    CellColour background) override;
  std::chrono::milliseconds MicPause() const override { return m_options.micPause; }
  void Pause(std::chrono::milliseconds wait) override;

 private:
  // Time limit of the slot's current test (timer thread).
  void OnTimer(int slot, uint64_t generation);
  // C.4 and C.3 for one slot: the receive log, then the starter thread. The slot is marked starting.
  void BeginSlot(int slot, uint64_t runId);
  // A starter thread: clones the list (unless repeating the test at repeatIndex), opens the port,
  // marks the slot running and starts its first (or repeated) test.
  void StartSlot(int slot, uint64_t runId, int repeatIndex);
  bool OpenPortForTest(int slot, int comNumber);
  // The slot ran its last test: "测试完成", TEST_DONE, port and log closed; ends the run when it
  // was the last slot.
  void EndSlot(int slot);
  void LaunchStarter(int slot, uint64_t runId, int repeatIndex);
  void ReapStarters(bool all);

  CtestBase* CurrentTest(int slot);
  // With the slot's lock held.
  SlotTestReport ReportOfSlot(int slot) const;
  std::shared_ptr<SerialControl> Comm(int slot) const;
  std::string LogPath(int comNumber) const;

  // With m_lock held.
  int StateLocked(int slot) const;
  bool RunIsCurrentLocked(uint64_t runId) const;
  void SetCellLocked(int row, int column, const TableCell& cell);
  void SetButtonLocked(const std::wstring& label, bool enabled);
  void BeginRunLocked();
  // Ends the run when no slot is running or starting; true when it did.
  bool EndRunIfOverLocked();

  FactoryTestList m_list;
  const PlantTestOptions m_options;
  std::vector<std::wstring> m_titles;

  // One slot's part of the tests.
  struct Slot {
    mutable std::mutex lock;
    // Guarded by lock.
    std::vector<std::unique_ptr<CtestBase>> tests;
    size_t current = 0;
    ReceiveLog logFile;
    // Guarded by m_lock. A slot that repeats one test stops after it; per slot, so that a repeat
    // during a run does not cut the other slots' sequences short.
    bool singleTest = false;
    // Run whose starter thread is on its way for the slot; 0: none.
    uint64_t startingRun = 0;
  };
  // The slot of a number that ValidSlot accepts.
  Slot& At(int slot) { return m_slots[static_cast<size_t>(slot)]; }
  const Slot& At(int slot) const { return m_slots[static_cast<size_t>(slot)]; }
  std::array<Slot, kSlotCount> m_slots;

  // Guarded by m_lock (the table lock).
  mutable std::mutex m_lock;
  mutable std::condition_variable m_runChanged;
  std::map<int, int> m_slotTestState;
  std::map<int, int> m_slotComNumber;
  SlotComms m_comms;
  bool m_bInitialised = false;
  bool m_bRunning = false;
  uint64_t m_runId = 0;
  int m_runTestedSlots = 0;  // slots of the current run that got to their tests
  int m_finishedRuns = 0;
  bool m_bShutdown = false;
  std::vector<std::vector<TableCell>> m_cells;
  std::wstring m_buttonLabel;
  bool m_buttonEnabled = true;
  PlantTestView* m_view = nullptr;

  // Starter threads; finished ones are joined when the next one starts.
  struct Starter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_startersLock;
  std::list<Starter> m_starters;

  SlotTimers m_timers;  // last: its thread calls back into the members above
};

}  // namespace Corvane
