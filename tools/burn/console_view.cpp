/*
 * Renders a burn's per-port state on a terminal or log in one of three modes. The burn's view
 * callbacks update rows, messages and flags under one mutex, and anything to print goes through
 * PrintLocked. In Live mode a background thread redraws the whole row block in place about ten
 * times a second, and lines printed meanwhile are queued to appear above it. Plain mode prints
 * state changes as separate lines, with progress thinned to quarters. Quiet mode prints only
 * per-port failures. StopLive must run before output that should follow the block.
 */
#include "console_view.h"

#include <chrono>

#include "core/BurnController.h"
#include "zemora/code_page.h"

using Corvane::RowColour;

namespace {

// The table is indexed by the enum's integer value, so its order must follow RowColour's. The
// empty first entry emits no escape sequence.
const char* ColourCode(RowColour colour) {
  static constexpr const char* kCodes[] = {"", "\x1b[33m", "\x1b[32m", "\x1b[31m"};
  return kCodes[static_cast<int>(colour)];
}

// The percentage at the end of a progress text ("app 37%"), -1 when it is none.
int ProgressPercent(const std::wstring& text) {
  // A text made only of digits and '%' fails below because start reaches 0. For example, "app 37%"
  // scans back to the space and yields 37, while "37%" yields -1.
  if (text.size() < 2 || text.back() != L'%') return -1;
  size_t start = text.size() - 1;
  while (start > 0 && iswdigit(static_cast<wint_t>(text[start - 1]))) --start;
  if (start == text.size() - 1 || start == 0 || text[start - 1] != L' ') return -1;
  return std::stoi(text.substr(start, text.size() - 1 - start));
}

}  // namespace

ConsoleView::ConsoleView(std::FILE* out, Mode mode, bool colour,
                         std::function<std::string(int)> devices,
                         std::function<void(const Corvane::PortOutcome&)> onFinished,
                         std::function<void(const Corvane::PortOutcome&)> onStopped)
    : m_out(out),
      m_mode(mode),
      m_colour(colour),
      m_devices(std::move(devices)),
      m_onFinished(std::move(onFinished)),
      m_onStopped(std::move(onStopped)) {
  // The thread starts last, once every member it reads has been initialised.
  if (m_mode == Mode::Live) m_liveThread = std::thread(&ConsoleView::LiveLoop, this);
}

ConsoleView::~ConsoleView() { StopLive(); }

void ConsoleView::StopLive() {
  {
    // The flag makes StopLive idempotent, so the destructor's call after an explicit one returns
    // here.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_liveStopped) return;
    m_liveStopped = true;
  }
  m_changed.notify_all();
  // The join happens without m_lock held, because LiveLoop needs the lock to wake and see the
  // flag.
  if (m_liveThread.joinable()) m_liveThread.join();
  std::lock_guard<std::mutex> lock(m_lock);
  // A last render flushes queued lines and draws the final row state. After this, PrintLocked
  // writes directly because m_liveStopped is set.
  if (m_mode == Mode::Live) RenderLocked();
}

void ConsoleView::LiveLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_liveStopped) {
    // A terminal redrawn ten times a second is live enough and costs nothing.
    m_changed.wait_for(lock, std::chrono::milliseconds(100));
    // The lock is held while rendering, so no callback can change rows halfway through a frame.
    if (m_dirty && !m_liveStopped) RenderLocked();
  }
}

std::string ConsoleView::RowLine(const Row& row) const {
  char head[96];
  std::snprintf(head, sizeof head, "  COM%-4d %-22s ", row.com, row.device.c_str());
  std::string line = head;
  if (m_colour) line += ColourCode(row.colour);
  // A yellow row with no text yet shows an ellipsis rather than a blank.
  line += Zemora::Unicode_to_UTF8(row.text.empty() && row.colour == RowColour::Yellow
                                      ? std::wstring(L"…")
                                      : row.text);
  // The reset is skipped for White, which has no colour code to undo.
  if (m_colour && row.colour != RowColour::White) line += "\x1b[0m";
  return line;
}

void ConsoleView::RenderLocked() {
  std::string out;
  // The cursor moves up to the first row of the previous frame. Queued lines then overwrite those
  // rows and scroll above, and the rows are redrawn beneath them, each line cleared first with
  // ESC[2K.
  if (m_drawnLines > 0) out += "\x1b[" + std::to_string(m_drawnLines) + "F";
  for (const std::string& line : m_pending) out += "\x1b[2K" + line + "\n";
  m_pending.clear();
  for (const Row& row : m_rows) out += "\x1b[2K" + RowLine(row) + "\n";
  m_drawnLines = static_cast<int>(m_rows.size());
  std::fwrite(out.data(), 1, out.size(), m_out);
  std::fflush(m_out);
  m_dirty = false;
}

void ConsoleView::PrintLocked(const std::string& line) {
  if (m_mode == Mode::Live && !m_liveStopped) {
    m_pending.push_back(line);
    m_dirty = true;
    return;
  }
  std::fprintf(m_out, "%s\n", line.c_str());
  std::fflush(m_out);
}

void ConsoleView::OnRowsRebuilt(const std::vector<int>& comPorts,
                                const std::vector<RowColour>& colours) {
  std::vector<Row> rows;
  for (size_t i = 0; i < comPorts.size(); ++i) {
    Row row;
    row.com = comPorts[i];
    // The device lookup runs before the lock is taken, so a slow lookup does not block the live
    // thread.
    row.device = m_devices ? m_devices(comPorts[i]) : std::string();
    // When there are fewer colours than ports, the remaining rows default to White. Replacing the
    // rows also clears their text and quarter tracking.
    row.colour = i < colours.size() ? colours[i] : RowColour::White;
    rows.push_back(std::move(row));
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_rows = std::move(rows);
  m_dirty = true;
}

void ConsoleView::OnRowText(int row, const std::wstring& text) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (row < 0 || row >= static_cast<int>(m_rows.size())) return;
  Row& r = m_rows[static_cast<size_t>(row)];
  r.text = text;
  m_dirty = true;
  if (m_mode != Mode::Plain || text.empty()) return;
  // Plain lines: every state, but progress only at 25, 50 and 75 %, so a log stays readable
  // (the item's start and end show in the states around it).
  const int percent = ProgressPercent(text);
  if (percent >= 0) {
    // The quarter is computed by integer division. For example, 37 becomes 25 and 99 becomes 75.
    // Only a change of quarter passes, and 0 and 100 are recorded but not printed. A non-progress
    // state resets the tracking, so the next item's 25% prints again.
    const int quarter = percent / 25 * 25;
    if (quarter == r.lastPlainPercent) return;
    r.lastPlainPercent = quarter;
    if (quarter == 0 || quarter == 100) return;
  } else {
    r.lastPlainPercent = -1;
  }
  PrintLocked("COM" + std::to_string(r.com) + ": " + Zemora::Unicode_to_UTF8(text));
}

void ConsoleView::OnRowColour(int row, RowColour colour) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (row < 0 || row >= static_cast<int>(m_rows.size())) return;
  m_rows[static_cast<size_t>(row)].colour = colour;
  m_dirty = true;
}

void ConsoleView::OnButtons(const Corvane::ButtonsState& buttons) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (buttons.state != Corvane::UI_IDLE) m_sawBusy = true;
  }
  m_changed.notify_all();
}

void ConsoleView::OnRunEnded(uint64_t runId, bool stopped) {
  (void)runId;
  (void)stopped;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_runEnded = true;
  }
  m_changed.notify_all();
}

bool ConsoleView::WaitRunEnded(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_lock);
  // The predicate makes this return true at once if the run ended before the call.
  return m_changed.wait_for(lock, wait, [this] { return m_runEnded; });
}

void ConsoleView::ShowStationMessage(const std::wstring& text) { Message(0, text); }

void ConsoleView::ShowPortMessage(int comNumber, const std::wstring& text) {
  Message(comNumber, text);
}

void ConsoleView::Message(int comNumber, const std::wstring& text) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Messages are kept in every mode, including Quiet, so MessagesFor can report them later. COM
  // number 0 holds station messages.
  m_messages[comNumber].push_back(text);
  if (m_mode == Mode::Quiet) return;
  const std::string prefix = comNumber > 0 ? "COM" + std::to_string(comNumber) + ": " : "";
  PrintLocked(prefix + "[提示] " + Zemora::Unicode_to_UTF8(text));
}

std::vector<std::wstring> ConsoleView::MessagesFor(int comNumber) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_messages.find(comNumber);
  return it == m_messages.end() ? std::vector<std::wstring>() : it->second;
}

void ConsoleView::OnPortOpenFailed(int comNumber, const std::wstring& reason) {
  (void)reason;
  std::lock_guard<std::mutex> lock(m_lock);
  m_openFailed.insert(comNumber);
}

bool ConsoleView::OpenFailed(int comNumber) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_openFailed.count(comNumber) != 0;
}

std::wstring ConsoleView::RowTextFor(int comNumber) const {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const Row& row : m_rows) {
    if (row.com == comNumber) return row.text;
  }
  return std::wstring();
}

void ConsoleView::OnPortFinished(const Corvane::PortOutcome& outcome) {
  // The callback runs before the lock is taken, so it may call back into this view's getters.
  if (m_onFinished) m_onFinished(outcome);
  if (m_mode != Mode::Plain || outcome.success) return;
  std::lock_guard<std::mutex> lock(m_lock);
  PrintLocked("COM" + std::to_string(outcome.comNumber) + ": failed (" +
              Corvane::FailureClassName(outcome.failure) + ")");
}

void ConsoleView::OnPortStopped(const Corvane::PortOutcome& outcome) {
  if (m_onStopped) m_onStopped(outcome);
}

void ConsoleView::OnBoardRecorded(const Corvane::BoardRecord& record) {
  // The callback runs without m_lock held. For example, 12340 ms of burning gives "COM3 board 2:
  // ok in 12.34 s, waited …" followed by the wait and removal times.
  if (m_onRecorded) m_onRecorded(record);
  if (m_mode == Mode::Quiet) return;
  const Corvane::PortOutcome& outcome = record.outcome;
  const auto seconds = [](std::chrono::milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms.count()) / 1000.0);
    return std::string(text);
  };
  std::string line = "COM" + std::to_string(outcome.comNumber) + " board " +
                     std::to_string(record.boardNumber) + ": ";
  if (record.stopped) {
    line += "stopped after " + seconds(record.burning);
  } else if (outcome.success) {
    line += "ok in " + seconds(record.burning);
  } else {
    line += std::string("failed [") + Corvane::FailureClassName(outcome.failure) + "]";
    if (!outcome.failureText.empty()) line += " " + Zemora::Unicode_to_UTF8(outcome.failureText);
    line += " after " + seconds(record.burning);
  }
  line += ", waited " + seconds(record.waitedForBoard) + " for it";
  if (!record.stopped) {
    line += record.removed ? ", taken out after " + seconds(record.waitedForRemoval)
                           : ", still in its socket";
  }
  std::lock_guard<std::mutex> lock(m_lock);
  PrintLocked(line);
}
