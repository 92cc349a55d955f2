#pragma once
// One step of a scripted dialogue. The UART command script fills the narrow members, the USB DFU
// operation script the wide ones; both keep their step lists as these records.
#include <string>

#include "zemora/export.h"

struct ZEM_EXPORT TProtocolInfo {
  bool bLogRecv = false;      // log and clear the receive buffer when the step's text arrives
  std::string errorPattern;   // UART: text that fails the script
  std::string okPattern;      // UART: text awaited before the command is sent
  std::string order;          // UART: bytes sent for the step
  bool bCheckOrder = false;   // UART: digest step
  bool bGetOrder = false;     // UART: get step
  int getLength = 0;          // UART: bytes a get step collects
  std::wstring wstrOrder;         // DFU: command line or digest command
  std::wstring wstrErrorPattern;  // DFU: output that fails the step
  std::wstring wstrOkPattern;     // DFU: output the step must show
  int tryTimes = 1;               // DFU: attempts
};
