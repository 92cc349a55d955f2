/*
 * Runs the factory test list on each burnt slot and keeps a table of result cells, telling any
 * attached view about every change. Each run has a number, m_runId, which BeginRunLocked and
 * OnClose raise; BeginSlot and StartSlot check the number they were given through
 * RunIsCurrentLocked, so work from a closed or replaced run gives up. A slot starts in BeginSlot,
 * which opens the receive log; LaunchStarter then spawns a thread running StartSlot, which clones
 * the tests, opens the port and starts the first test. Tests chain through RecordResult until
 * EndSlot, and EndRunIfOverLocked ends the run once no slot is running or still starting.
 */
#include "factory_test/PlantTestRunner.h"

#include <glog/logging.h>

#include <ctime>

#include "factory_test/PlantTestTexts.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace Corvane {

namespace {

// Percentages of the five fixed columns, in table order.
constexpr int kFixedPercents[] = {5, 5, 12, 12, 12};

std::wstring ComText(int comNumber) { return L"COM" + std::to_wstring(comNumber); }

// The cell (row, column) of a table; nullptr outside it.
template <typename Table>
auto CellOf(Table& table, int row, int column) -> decltype(&table[0][0]) {
  // Both indices are checked against the actual row and column sizes, so a short or empty table
  // yields nullptr rather than an out-of-range access.
  if (row < 0 || static_cast<size_t>(row) >= table.size()) return nullptr;
  auto& cells = table[static_cast<size_t>(row)];
  if (column < 0 || static_cast<size_t>(column) >= cells.size()) return nullptr;
  return &cells[static_cast<size_t>(column)];
}

bool ValidSlot(int slot) { return slot >= 0 && slot < kSlotCount; }

}  // namespace

std::vector<int> PlantTestColumnWidths(int usableWidth, int testCount) {
  std::vector<int> widths;
  int used = 0;
  for (int percent : kFixedPercents) {
    widths.push_back(usableWidth * percent / 100);
    used += widths.back();
  }
  // Example: usable width 1000 and 3 tests give fixed columns of 50, 50, 120, 120 and 120 (460
  // used), then 3 columns of (1000-460)/3 = 180. Integer division can leave a few pixels unused;
  // with no tests this loop never divides.
  for (int i = 0; i < testCount; ++i) widths.push_back((usableWidth - used) / testCount);
  return widths;
}

PlantTestRunner::PlantTestRunner(FactoryTestList list, PlantTestOptions options)
    : m_list(std::move(list)),
      m_options(std::move(options)),
      m_buttonLabel(kTextStartTest),
      m_timers([this](int slot, uint64_t generation) { OnTimer(slot, generation); }) {
  for (const wchar_t* title : kPlantTestFixedColumns) m_titles.emplace_back(title);
  for (size_t i = 0; i < m_list.size(); ++i) {
    // Each prototype's column is its list index past the fixed columns, matching the order of
    // m_titles. OnListClick maps a clicked column back to a test through this value.
    m_list[i].second->m_column = kFirstTestColumn + static_cast<int>(i);
    m_titles.push_back(m_list[i].first);
  }
}

PlantTestRunner::~PlantTestRunner() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Shutdown is set first so that OnSlotBurned, AttachView and OnInitDialog refuse new work, and
    // the view is dropped so it is told nothing more.
    m_bShutdown = true;
    m_view = nullptr;
  }
  OnClose();
  // OnClose has already raised the run id, so each pending starter returns early and these joins
  // finish.
  ReapStarters(true);
  m_timers.Stop();
}

// ---------------------------------------------------------------------------------------------
// Given by the burn controller

void PlantTestRunner::SetComms(const SlotComms& comms) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_comms = comms;
}

void PlantTestRunner::SetSlotComNumber(int slot, int comNumber) {
  if (!ValidSlot(slot)) return;
  std::lock_guard<std::mutex> lock(m_lock);
  // An entry here is what makes a slot ready. OnBnClickedStart and OnSlotBurned start only slots
  // that have one.
  m_slotComNumber[slot] = comNumber;
}

void PlantTestRunner::OnSlotBurned(int slot) {
  if (!ValidSlot(slot)) return;
  uint64_t runId = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bShutdown) return;
    if (m_bInitialised) {
      // Every ready slot's COM cell is repainted, not just this one's. This happens only after
      // OnInitDialog, because before it the table has no rows.
      for (const auto& [ready, comNumber] : m_slotComNumber) {
        SetCellLocked(ready, kColumnCom, TableCell{ComText(comNumber), kCellWhite});
      }
    }
    // The slot starts now only during a run, with a COM number, when it is not running, and when
    // no starter of this run is already on its way. startingRun is marked under m_lock, so a
    // repeated call for the same run launches nothing. runId stays 0 when nothing starts; a run's
    // id is at least 1 because BeginRunLocked raises it first.
    if (m_bRunning && m_slotComNumber.count(slot) != 0 && StateLocked(slot) != TEST_RUNNING &&
        At(slot).startingRun != m_runId) {
      At(slot).startingRun = m_runId;
      runId = m_runId;
    }
  }
  // This call happens after m_lock is released, because BeginSlot takes the slot lock.
  if (runId != 0) BeginSlot(slot, runId);
}

bool PlantTestRunner::IsSlotUnderTest(int slot) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return StateLocked(slot) == TEST_RUNNING;
}

bool PlantTestRunner::DivertSlotInput(int slot) {
  // Returning false leaves the data for the burn to read.
  if (!IsSlotUnderTest(slot)) return false;
  OnSlotData(slot);
  return true;
}

void PlantTestRunner::OnSlotData(int slot) {
  if (!ValidSlot(slot)) return;
  std::lock_guard<std::mutex> slotLock(At(slot).lock);
  const std::shared_ptr<SerialControl> comm = Comm(slot);
  // Only a receive event leads to a read; any other event leaves the port untouched.
  if (!comm || comm->GetCommEvent() != kCommEventReceive) return;
  std::vector<unsigned char> bytes;
  if (!comm->ReadComm(bytes)) return;
  ReceiveLog& log = At(slot).logFile;
  for (unsigned char byte : bytes) {
    log.Append(byte);
    // After the run ends, bytes are still logged but no test sees them.
    if (!IsRunning()) continue;
    // A byte can finish the test and advance the slot through RecordResult, so the current test is
    // looked up again for every byte.
    if (CtestBase* test = CurrentTest(slot)) test->OnByte(*this, byte);
  }
  log.Flush();
}

// ---------------------------------------------------------------------------------------------
// The window

void PlantTestRunner::AttachView(PlantTestView* view) {
  std::lock_guard<std::mutex> lock(m_lock);
  // After shutdown no view is stored, and a null view receives nothing.
  m_view = m_bShutdown ? nullptr : view;
  if (m_view == nullptr) return;
  m_view->OnTable(m_cells);
  m_view->OnStartButton(m_buttonLabel, m_buttonEnabled);
}

void PlantTestRunner::OnInitDialog() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_bShutdown) return;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    // A slot still under test keeps its state across a reopened window. Finished slots go back to
    // idle, so their tests can no longer be repeated by a click.
    if (StateLocked(slot) != TEST_RUNNING) m_slotTestState[slot] = TEST_IDLE;
  }
  // The rows are rebuilt with empty cells, so earlier results disappear from the table.
  m_cells.assign(kSlotCount, std::vector<TableCell>(m_titles.size()));
  for (size_t row = 0; row < m_cells.size(); ++row) {
    m_cells[row][kColumnRowNumber].text = std::to_wstring(row + 1);
  }
  for (const auto& [slot, comNumber] : m_slotComNumber) {
    if (TableCell* cell = CellOf(m_cells, slot, kColumnCom)) cell->text = ComText(comNumber);
  }
  m_bInitialised = true;
  if (m_view != nullptr) {
    m_view->OnTable(m_cells);
    m_view->OnStartButton(m_buttonLabel, m_buttonEnabled);
  }
}

void PlantTestRunner::OnBnClickedStart() {
  std::vector<int> slots;
  uint64_t runId = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A click during a run, or after shutdown, does nothing.
    if (m_bRunning || m_bShutdown) return;
    for (int row = 0; row < static_cast<int>(m_cells.size()); ++row) {
      SetCellLocked(row, kColumnState, TableCell{});
      for (int column = kFirstTestColumn; column < static_cast<int>(m_titles.size()); ++column) {
        SetCellLocked(row, column, TableCell{});
      }
    }
    // The raised run id makes any starter from an earlier run give up.
    BeginRunLocked();
    runId = m_runId;
    for (const auto& [slot, comNumber] : m_slotComNumber) {
      if (StateLocked(slot) == TEST_RUNNING) continue;
      // Marking each slot as starting before the lock is released stops EndRunIfOverLocked from
      // ending the run before its starters have run.
      At(slot).startingRun = runId;
      slots.push_back(slot);
    }
    // Nothing to test: the run ends at once instead of leaving the button disabled.
    if (slots.empty()) EndRunIfOverLocked();
  }
  // Starts are launched after m_lock is released, because BeginSlot takes slot locks.
  for (int slot : slots) BeginSlot(slot, runId);
}

void PlantTestRunner::OnListClick(int row, int column) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // m_lock is released again before the slot lock is taken, keeping the order of slot lock
    // first, table lock second.
    if (m_bShutdown || row < 0 || row >= static_cast<int>(m_cells.size())) return;
  }
  const int slot = row;
  if (ValidSlot(slot)) {
    std::lock_guard<std::mutex> slotLock(At(slot).lock);
    int state = TEST_IDLE;
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      state = StateLocked(slot);
      running = m_bRunning;
    }
    CtestBase* current = CurrentTest(slot);
    auto* manual = dynamic_cast<CtestManualBase*>(current);
    // A confirmation counts only when the clicked cell is in the current manual test's column.
    if (running && state == TEST_RUNNING && manual != nullptr && manual->m_column == column) {
      manual->Confirm(*this);
    } else if (state == TEST_DONE) {
      int index = -1;
      // This finds the test in the clicked column. A click on a fixed column leaves the index at
      // -1 and nothing happens.
      for (size_t i = 0; i < At(slot).tests.size(); ++i) {
        if (At(slot).tests[i]->m_column == column) index = static_cast<int>(i);
      }
      uint64_t runId = 0;
      if (index >= 0) {
        std::lock_guard<std::mutex> lock(m_lock);
        // A repeat outside a run starts a new run, which disables the button. During a run, the
        // repeat joins the current run.
        if (!m_bRunning) BeginRunLocked();
        // A second click while this slot's starter for the run is still pending is ignored.
        if (At(slot).startingRun != m_runId) {
          // singleTest makes RecordResult end the slot after the repeated test instead of going on
          // to the next one.
          At(slot).singleTest = true;
          At(slot).startingRun = m_runId;
          runId = m_runId;
        }
      }
      // The port opens on a starter thread, as at a slot start, so the window stays responsive.
      if (runId != 0) LaunchStarter(slot, runId, index);
    }
  }
  Zemora::OutputDebugPrintf("OnListClick: row = %d, column = %d \n", row, column);
}

void PlantTestRunner::OnClose() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bInitialised = false;
    m_bRunning = false;
    ++m_runId;  // starter threads on their way give up
    // The ended run takes its repeats with it, so a later full run chains every test again.
    for (Slot& slot : m_slots) slot.singleTest = false;
  }
  for (int slot = 0; slot < kSlotCount; ++slot) {
    std::lock_guard<std::mutex> slotLock(At(slot).lock);
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      running = StateLocked(slot) == TEST_RUNNING;
    }
    if (running) {
      // No run is in progress any more, so no further test of the slot starts.
      if (CtestBase* test = CurrentTest(slot)) test->Finish(*this, RESULT_NONE);
      {
        std::lock_guard<std::mutex> lock(m_lock);
        m_slotTestState[slot] = TEST_IDLE;
      }
      if (const auto comm = Comm(slot)) comm->ClosePort();
    }
    // Every slot's limit is killed and its tests dropped, so a timer that still fires finds no
    // current test.
    m_timers.Kill(slot);
    At(slot).logFile.Close();
    At(slot).tests.clear();
    At(slot).current = 0;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_cells.clear();
  if (m_view != nullptr) m_view->OnTable(m_cells);
  SetButtonLocked(kTextStartTest, true);
  // m_bRunning is now false, so any WaitRunOver caller wakes and returns true.
  m_runChanged.notify_all();
}

// ---------------------------------------------------------------------------------------------
// What the window shows

int PlantTestRunner::RowCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<int>(m_cells.size());
}

TableCell PlantTestRunner::Cell(int row, int column) const {
  std::lock_guard<std::mutex> lock(m_lock);
  const TableCell* cell = CellOf(m_cells, row, column);
  // A cell outside the table reads as an empty default cell.
  return cell != nullptr ? *cell : TableCell{};
}

std::wstring PlantTestRunner::StartButtonLabel() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_buttonLabel;
}

bool PlantTestRunner::StartButtonEnabled() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_buttonEnabled;
}

int PlantTestRunner::SlotTestState(int slot) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return StateLocked(slot);
}

SlotTestReport PlantTestRunner::SlotReport(int slot) const {
  if (!ValidSlot(slot)) return {};
  // ReportOfSlot reads the slot's tests, which the slot lock guards.
  std::lock_guard<std::mutex> slotLock(At(slot).lock);
  return ReportOfSlot(slot);
}

int PlantTestRunner::FinishedRuns() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_finishedRuns;
}

bool PlantTestRunner::WaitRunOver(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(m_lock);
  // This returns true at once when no run is in progress; otherwise the predicate is checked again
  // on each notify until the limit passes.
  return m_runChanged.wait_for(lock, limit, [this] { return !m_bRunning; });
}

// ---------------------------------------------------------------------------------------------
// Used by the test objects

bool PlantTestRunner::IsRunning() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_bRunning;
}

void PlantTestRunner::SendCommand(int slot, const char* text, size_t length) {
  const std::shared_ptr<SerialControl> comm = Comm(slot);
  if (!comm) return;
  std::vector<unsigned char> bytes(text, text + length);
  // Every command is terminated with carriage return and line feed.
  bytes.push_back(13);
  bytes.push_back(10);
  // A board that does not take the command shows as a time-out; the log says why.
  if (!comm->WriteComm(bytes)) {
    LOG(ERROR) << "in function[" << "PlantTestRunner::SendCommand" << "], COM"
               << comm->GetCommPort() << " " << std::string(text, length) << ": "
               << comm->LastError();
  }
}

void PlantTestRunner::SetCell(int slot, int column, const std::wstring& text,
                              CellColour background) {
  std::lock_guard<std::mutex> lock(m_lock);
  SetCellLocked(slot, column, TableCell{text, background});
}

void PlantTestRunner::SetTimer(int slot, std::chrono::milliseconds limit) {
  m_timers.Set(slot, limit);
}

void PlantTestRunner::KillTimer(int slot) { m_timers.Kill(slot); }

void PlantTestRunner::RecordResult(int slot, int column, const std::wstring& text,
                                   CellColour background) {
  if (!ValidSlot(slot)) return;
  bool running = false;
  bool single = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    SetCellLocked(slot, column, TableCell{text, background});
    running = m_bRunning;
    single = At(slot).singleTest;
  }
  // current stops at the list's end, which means the slot has no current test. The caller holds
  // the slot lock.
  if (Slot& s = At(slot); s.current < s.tests.size()) ++s.current;
  // Closing: the window ends the slot itself.
  if (!running) return;
  // A repeated single test, or a slot whose list is used up, ends here.
  if (!single) {
    if (CtestBase* next = CurrentTest(slot)) {
      next->Start(*this);
      return;
    }
  }
  EndSlot(slot);
}

void PlantTestRunner::Pause(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

// ---------------------------------------------------------------------------------------------
// Slots

void PlantTestRunner::OnTimer(int slot, uint64_t generation) {
  std::lock_guard<std::mutex> slotLock(At(slot).lock);
  // A limit killed or replaced while this one was firing belongs to a test that already ended.
  if (!m_timers.IsCurrent(slot, generation)) return;
  CtestBase* test = CurrentTest(slot);
  // A slot with no test left has its limit dropped, and nothing is finished.
  if (test == nullptr) {
    m_timers.Kill(slot);
    return;
  }
  test->Finish(*this, RESULT_TIMEOUT);
}

void PlantTestRunner::BeginSlot(int slot, uint64_t runId) {
  {
    std::lock_guard<std::mutex> slotLock(At(slot).lock);
    int comNumber = 0;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!RunIsCurrentLocked(runId)) {
        // The starting mark is cleared only if it still belongs to this run, so a newer run's
        // pending start is not erased.
        if (Slot& s = At(slot); s.startingRun == runId) s.startingRun = 0;
        return;
      }
      comNumber = m_slotComNumber[slot];
    }
    // The log opens before the starter thread, so not even the first byte of the board's answer
    // can miss it.
    const std::string path = LogPath(comNumber);
    // A failed open is only logged, and the slot is still tested without a log.
    if (!At(slot).logFile.Open(path)) {
      LOG(ERROR) << "in function[" << "PlantTestRunner::BeginSlot" << "], cannot create "
                 << path << "; COM" << comNumber << " is tested without a receive log";
    }
  }
  // The starter thread takes the slot lock itself, so this call must not hold it.
  LaunchStarter(slot, runId, -1);
}

void PlantTestRunner::StartSlot(int slot, uint64_t runId, int repeatIndex) {
  std::lock_guard<std::mutex> slotLock(At(slot).lock);
  const bool repeat = repeatIndex >= 0;
  int comNumber = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!RunIsCurrentLocked(runId)) {
      if (Slot& s = At(slot); s.startingRun == runId) s.startingRun = 0;
      return;
    }
    auto it = m_slotComNumber.find(slot);
    if (it != m_slotComNumber.end()) comNumber = it->second;
  }
  // A full start gets fresh clones bound to this slot. current points past the end, so OnSlotData
  // and OnTimer find no test until the port is open.
  if (!repeat) {
    m_timers.Kill(slot);
    At(slot).tests.clear();
    for (const auto& entry : m_list) {
      std::unique_ptr<CtestBase> test = entry.second->Clone();
      test->m_slot = slot;
      At(slot).tests.push_back(std::move(test));
    }
    At(slot).current = At(slot).tests.size();
  }

  // The port opens without m_lock held, so table readers and other slots are not blocked while it
  // opens.
  const bool opened = OpenPortForTest(slot, comNumber);
  bool abandoned = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The starting mark is cleared on every outcome, so EndRunIfOverLocked can count this slot as
    // settled.
    if (Slot& s = At(slot); s.startingRun == runId) s.startingRun = 0;
    if (!RunIsCurrentLocked(runId)) {
      abandoned = true;  // the window closed meanwhile
    } else if (!opened) {
      SetCellLocked(slot, kColumnState, TableCell{kTextTestOpenFailed, kCellWhite});
      At(slot).singleTest = false;
      // A failed open may be the last pending slot of the run, so the run can end here.
      EndRunIfOverLocked();
    } else {
      m_slotTestState[slot] = TEST_RUNNING;
      // Only slots that reach their tests count; a run with none ends without the finished
      // message.
      ++m_runTestedSlots;
      SetCellLocked(slot, kColumnState, TableCell{kTextSlotTesting, kCellWhite});
    }
  }
  if (abandoned || !opened) {
    if (opened) {
      if (const auto comm = Comm(slot)) comm->ClosePort();
    }
    // A repeat never opened the log, because OnListClick skips BeginSlot; only a full start closes
    // it here.
    if (!repeat) At(slot).logFile.Close();
    return;
  }
  // A repeat resumes at the clicked test's index. Because singleTest is set, the slot ends after
  // that one test.
  At(slot).current = repeat ? static_cast<size_t>(repeatIndex) : 0;
  if (CtestBase* test = CurrentTest(slot)) {
    test->Start(*this);
  } else {
    EndSlot(slot);  // an empty test list
  }
}

bool PlantTestRunner::OpenPortForTest(int slot, int comNumber) {
  const std::shared_ptr<SerialControl> comm = Comm(slot);
  // A COM number of 0 means the slot has no entry in m_slotComNumber.
  if (!comm || comNumber <= 0) return false;
  const StationSettings& settings = GetStationSettings();
  const std::string text = PortSettingsText(settings, settings.m_iBaudRate);
  // Closes a port left open first, then opens this COM number with the station's line settings.
  if (!comm->OpenPort(comNumber, text)) {
    LOG(ERROR) << "in function[" << "PlantTestRunner::OpenPortForTest" << "], COM" << comNumber
               << ": " << comm->LastError();
    return false;
  }
  Zemora::OutputDebugPrintf("COM put_setting %ls \n", Zemora::ANSI_to_Unicode(text).c_str());
  // What came during the open's settle time is taken off the line and dropped.
  std::vector<unsigned char> stale;
  // The drained bytes are thrown away, so a test sees only replies sent after the port opened.
  comm->PollInput();
  comm->ReadComm(stale);
  return true;
}

void PlantTestRunner::EndSlot(int slot) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    SetCellLocked(slot, kColumnState, TableCell{kTextSlotTested, kCellWhite});
    m_slotTestState[slot] = TEST_DONE;
  }
  if (const auto comm = Comm(slot)) comm->ClosePort();
  At(slot).logFile.Close();
  // ReportOfSlot takes m_lock itself, so the report is built between the two locked sections.
  const SlotTestReport report = ReportOfSlot(slot);
  std::lock_guard<std::mutex> lock(m_lock);
  // Clearing singleTest lets the next full run chain all of the slot's tests.
  At(slot).singleTest = false;
  if (m_view != nullptr) m_view->OnSlotFinished(report);
  EndRunIfOverLocked();
}

void PlantTestRunner::LaunchStarter(int slot, uint64_t runId, int repeatIndex) {
  // Finished starters are joined whenever a new one launches, so the list holds only threads that
  // are live or unreaped.
  ReapStarters(false);
  // The flag is shared with the thread, so ReapStarters can tell finished threads apart without
  // blocking on the others.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, slot, runId, repeatIndex, done] {
    StartSlot(slot, runId, repeatIndex);
    done->store(true);
  });
  std::lock_guard<std::mutex> lock(m_startersLock);
  m_starters.push_back(Starter{std::move(thread), std::move(done)});
}

void PlantTestRunner::ReapStarters(bool all) {
  std::list<Starter> finished;
  {
    std::lock_guard<std::mutex> lock(m_startersLock);
    for (auto it = m_starters.begin(); it != m_starters.end();) {
      auto next = std::next(it);
      // Threads are moved out under the lock and joined outside it, so a long join never blocks
      // LaunchStarter.
      if (all || it->done->load()) finished.splice(finished.end(), m_starters, it);
      it = next;
    }
  }
  for (Starter& starter : finished) starter.thread.join();
}

CtestBase* PlantTestRunner::CurrentTest(int slot) {
  if (!ValidSlot(slot)) return nullptr;
  Slot& s = At(slot);
  return s.current < s.tests.size() ? s.tests[s.current].get() : nullptr;
}

SlotTestReport PlantTestRunner::ReportOfSlot(int slot) const {
  SlotTestReport report;
  report.slot = slot;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_slotComNumber.find(slot);
    if (it != m_slotComNumber.end()) report.comNumber = it->second;
  }
  for (size_t i = 0; i < At(slot).tests.size(); ++i) {
    // Names come from the list by index; a slot with more tests than the list gets empty names.
    report.names.push_back(i < m_list.size() ? m_list[i].first : std::wstring());
    report.results.push_back(At(slot).tests[i]->m_result);
  }
  return report;
}

std::shared_ptr<SerialControl> PlantTestRunner::Comm(int slot) const {
  if (!ValidSlot(slot)) return nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  return m_comms[static_cast<size_t>(slot)];
}

std::string PlantTestRunner::LogPath(int comNumber) const {
  const std::wstring folder =
      m_options.logFolder.empty() ? StationRoot() + L"/Logs" : m_options.logFolder;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The current local time goes into the receive log's name.
  localtime_r(&now, &local);
  return Zemora::path::to_native(folder) + "/" + ReceiveLogName(comNumber, local);
}

// ---------------------------------------------------------------------------------------------
// With m_lock held

int PlantTestRunner::StateLocked(int slot) const {
  auto it = m_slotTestState.find(slot);
  // A slot with no recorded state counts as idle.
  return it == m_slotTestState.end() ? TEST_IDLE : it->second;
}

bool PlantTestRunner::RunIsCurrentLocked(uint64_t runId) const {
  // Shutdown, closing (which clears m_bRunning) or a newer run each make an older id stale.
  return !m_bShutdown && m_bRunning && m_runId == runId;
}

void PlantTestRunner::SetCellLocked(int row, int column, const TableCell& cell) {
  TableCell* shown = CellOf(m_cells, row, column);
  // Before OnInitDialog and after OnClose the table is empty, so cell updates are dropped while
  // the caller's other state changes still take effect.
  if (shown == nullptr) return;
  *shown = cell;
  if (m_view != nullptr) m_view->OnCell(row, column, cell);
}

void PlantTestRunner::SetButtonLocked(const std::wstring& label, bool enabled) {
  m_buttonLabel = label;
  m_buttonEnabled = enabled;
  if (m_view != nullptr) m_view->OnStartButton(label, enabled);
}

void PlantTestRunner::BeginRunLocked() {
  m_bRunning = true;
  ++m_runId;
  m_runTestedSlots = 0;
  // Also during a repeat: a full start in the middle of it would drop the repeated test.
  SetButtonLocked(kTextTestingButton, false);
  m_runChanged.notify_all();
}

bool PlantTestRunner::EndRunIfOverLocked() {
  if (!m_bRunning) return false;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    // A slot whose starter for this run is still pending keeps the run open, just as a running
    // slot does.
    if (StateLocked(slot) == TEST_RUNNING || At(slot).startingRun == m_runId) return false;
  }
  m_bRunning = false;
  // Every repeat flag is cleared when the run ends, not only the flag of the slot that finished
  // last.
  for (Slot& slot : m_slots) slot.singleTest = false;
  SetButtonLocked(kTextStartTest, true);
  // A run in which no slot could be opened ends without the message: nothing was tested.
  if (m_runTestedSlots > 0) {
    ++m_finishedRuns;
    if (m_view != nullptr) m_view->OnRunFinished(kTextRunFinished);
  }
  m_runChanged.notify_all();
  return true;
}

}  // namespace Corvane
