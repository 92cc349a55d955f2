#pragma once
// The factory test cases. Each case sends a command line to a board and waits for the board's pass
// or fail text within a time limit; a case class may add steps around the command. The objects of
// the factory test list are prototypes: every slot under test runs its own clones.
//
// A test object is driven by its window (PlantTestWindow) and is only ever called with its slot's
// lock held, so one slot's test never runs on two threads at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Corvane {

enum TestResult { RESULT_NONE = 0, RESULT_PASS = 1, RESULT_FAIL = 2, RESULT_TIMEOUT = 3 };

// Background of a table cell (the text is always black).
struct CellColour {
  uint8_t red = 255;
  uint8_t green = 255;
  uint8_t blue = 255;
  bool operator==(const CellColour&) const = default;
};
inline constexpr CellColour kCellWhite{255, 255, 255};
inline constexpr CellColour kCellGreen{0, 255, 0};
inline constexpr CellColour kCellRed{255, 0, 0};
inline constexpr CellColour kCellYellow{255, 255, 0};

// How an outcome shows in its cell: "pass" green, "fail" red, "timeout" yellow, none empty white.
const wchar_t* ResultText(int result);
CellColour ResultColour(int result);
// "pass", "fail", "timeout" or "none", for reports.
const char* ResultName(int result);

// What a test case may ask of the window it runs in. Every call is made with the test's slot lock
// held.
class PlantTestWindow {
 public:
  virtual ~PlantTestWindow() = default;
  // A test run is in progress.
  virtual bool IsRunning() const = 0;
  // Writes the text and then carriage return and line feed to the slot's port, as one write.
  virtual void SendCommand(int slot, const char* text, size_t length) = 0;
  // One cell of the slot's row, black text on the background.
  virtual void SetCell(int slot, int column, const std::wstring& text, CellColour background) = 0;
  // The slot's time limit: when it expires, the slot's current test finishes with
  // RESULT_TIMEOUT. Setting it again replaces it.
  virtual void SetTimer(int slot, std::chrono::milliseconds limit) = 0;
  virtual void KillTimer(int slot) = 0;
  // Shows a finished test's outcome and moves the slot on (next test, or the slot's end).
  virtual void RecordResult(int slot, int column, const std::wstring& text,
                            CellColour background) = 0;
  // The pause between the microphone test's two start commands.
  virtual std::chrono::milliseconds MicPause() const = 0;
  // Waits on the calling thread (the slot's other events wait meanwhile).
  virtual void Pause(std::chrono::milliseconds wait) = 0;
};

// A test that sends its command and recognises the board's reply.
class CtestBase {
 public:
  CtestBase(std::string command, std::string passText, std::string failText, int timeoutMs);
  virtual ~CtestBase() = default;

  // Same class, texts, time limit and column; empty line, RESULT_NONE; the caller sets m_slot.
  virtual std::unique_ptr<CtestBase> Clone() const;
  // Marks the cell "测试中", sends the command and starts the time limit; nothing when no run is
  // in progress.
  virtual void Start(PlantTestWindow& window);
  // One received byte: a line end (0, LF, CR) empties the line; the pass text, else the fail text,
  // anywhere in the line ends the test at once, without waiting for the line end.
  virtual void OnByte(PlantTestWindow& window, unsigned char byte);
  // Ends the test with an outcome: stops the time limit and records the result.
  virtual void Finish(PlantTestWindow& window, int result);

  std::string m_command;
  std::string m_passText;
  std::string m_failText;
  int m_slot = 0;
  int m_timeoutMs = 0;
  int m_column = 0;
  std::string m_line;
  int m_result = RESULT_NONE;
};

// The microphone test: after its start command and a pause, "record_test_start labs" starts the
// recording; "audio_test_stop" ends the test whatever its outcome.
class CtestMic : public CtestBase {
 public:
  using CtestBase::CtestBase;
  std::unique_ptr<CtestBase> Clone() const override;
  void Start(PlantTestWindow& window) override;
  void Finish(PlantTestWindow& window, int result) override;
};

// A test the operator judges: clicking its cell while it runs confirms it (pass). The board's
// fail text or the time limit still end it otherwise.
class CtestManualBase : public CtestBase {
 public:
  using CtestBase::CtestBase;
  std::unique_ptr<CtestBase> Clone() const override;
  virtual void Confirm(PlantTestWindow& window);
};

}  // namespace Corvane
