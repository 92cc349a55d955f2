/*
 * Implements the test cases and the result lookup. A slot's clone is started by Start, fed
 * received bytes through OnByte and ended by Finish, from a matched text, an operator's
 * confirmation or the window's timeout; Finish kills the limit before RecordResult moves the slot
 * on. The microphone and manual cases only add steps around these calls.
 */
#include "factory_test/TestCase.h"

#include "factory_test/PlantTestTexts.h"

namespace Corvane {

namespace {

struct ResultLook {
  const wchar_t* text;
  CellColour colour;
  const char* name;
};

constexpr ResultLook kResultLooks[] = {
    {L"", kCellWhite, "none"},
    {L"pass", kCellGreen, "pass"},
    {L"fail", kCellRed, "fail"},
    {L"timeout", kCellYellow, "timeout"},
};

const ResultLook& Look(int result) {
  // Out-of-range results, such as 7 or -1, show like RESULT_NONE: empty text on white.
  if (result < RESULT_NONE || result > RESULT_TIMEOUT) return kResultLooks[RESULT_NONE];
  return kResultLooks[result];
}

}  // namespace

const wchar_t* ResultText(int result) { return Look(result).text; }
CellColour ResultColour(int result) { return Look(result).colour; }
const char* ResultName(int result) { return Look(result).name; }

CtestBase::CtestBase(std::string command, std::string passText, std::string failText,
                     int timeoutMs)
    : m_command(std::move(command)),
      m_passText(std::move(passText)),
      m_failText(std::move(failText)),
      m_timeoutMs(timeoutMs) {}

std::unique_ptr<CtestBase> CtestBase::Clone() const {
  // Copying then resetting keeps command, texts, limit and column; m_line and m_result are per-run
  // state and start over.
  auto copy = std::make_unique<CtestBase>(*this);
  copy->m_line.clear();
  copy->m_result = RESULT_NONE;
  return copy;
}

void CtestBase::Start(PlantTestWindow& window) {
  if (!window.IsRunning()) return;
  window.SetCell(m_slot, m_column, kTextTestingCell, kCellWhite);
  window.SendCommand(m_slot, m_command.data(), m_command.size());
  // The limit is set after the command write, so it counts from when the command went out.
  window.SetTimer(m_slot, std::chrono::milliseconds(m_timeoutMs));
}

void CtestBase::OnByte(PlantTestWindow& window, unsigned char byte) {
  // Example: pass text "OK" and bytes 'O','K' end the test with RESULT_PASS at the 'K'; a CR
  // between them would empty the line and nothing matches.
  if (byte == 0 || byte == '\n' || byte == '\r') {
    m_line.clear();
  } else {
    m_line.push_back(static_cast<char>(byte));
  }
  // Empty texts would match every line; a test without a text simply cannot end that way.
  if (!m_passText.empty() && m_line.find(m_passText) != std::string::npos) {
    Finish(window, RESULT_PASS);
  } else if (!m_failText.empty() && m_line.find(m_failText) != std::string::npos) {
    Finish(window, RESULT_FAIL);
  }
}

void CtestBase::Finish(PlantTestWindow& window, int result) {
  m_line.clear();
  m_result = result;
  window.KillTimer(m_slot);
  window.RecordResult(m_slot, m_column, ResultText(result), ResultColour(result));
}

std::unique_ptr<CtestBase> CtestMic::Clone() const {
  auto copy = std::make_unique<CtestMic>(*this);
  copy->m_line.clear();
  copy->m_result = RESULT_NONE;
  return copy;
}

void CtestMic::Start(PlantTestWindow& window) {
  CtestBase::Start(window);
  window.Pause(window.MicPause());
  if (window.IsRunning()) {
    const std::string record = kMicRecordCommand;
    window.SendCommand(m_slot, record.data(), record.size());
  }
}

void CtestMic::Finish(PlantTestWindow& window, int result) {
  const std::string stop = kMicStopCommand;
  // The stop command is written before the base records the result, so it goes out before the slot
  // moves on to its next test.
  window.SendCommand(m_slot, stop.data(), stop.size());
  CtestBase::Finish(window, result);
}

std::unique_ptr<CtestBase> CtestManualBase::Clone() const {
  auto copy = std::make_unique<CtestManualBase>(*this);
  copy->m_line.clear();
  copy->m_result = RESULT_NONE;
  return copy;
}

void CtestManualBase::Confirm(PlantTestWindow& window) { Finish(window, RESULT_PASS); }

}  // namespace Corvane
