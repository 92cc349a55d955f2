#pragma once
// The three commands of corvane-ports, writing their report to `out`. They return the program's
// exit code: 0 done (check: every socket ready), 1 a problem found or the work failed.
#include <cstdio>
#include <string>

#include "ports/serial_inventory.h"

namespace corvane_ports {

constexpr int kExitOk = 0;
constexpr int kExitProblem = 1;
constexpr int kExitUsage = 2;

struct PortsOptions {
  SystemRoots roots;
  std::wstring settingsFile;  // the station's tarvikdebug.ini
  std::wstring section = L"SERIALPORTS";

  // learn
  bool all = false;      // every plugged socket at once, in socket order
  bool fresh = false;    // forget the learned sockets and number from `firstCom` again
  bool dryRun = false;   // show the result, write nothing
  int firstCom = 1;
  int count = 0;         // one by one: stop after this many sockets (0: when input ends)
  int pollMs = 250;      // one by one: how often the sockets are looked at
  int inputFd = 0;       // one by one: a line or the end of this input ends learning; -1 none
};

int ListPorts(const PortsOptions& options, FILE* out);
int LearnSockets(const PortsOptions& options, FILE* out);
int CheckPorts(const PortsOptions& options, FILE* out);

}  // namespace corvane_ports
