#pragma once
// The station program's start-up: one station per machine, logging into the station's Logs
// folder, the settings, the version text, then the main window until it is closed.
#include <string>

// "V%d.%d.%d" of the build's version.
std::wstring BuildVersionText();
// The station's log folder (base folder + "/Logs") as ANSI text, created when missing.
std::string GetLogFolder();
// The whole program: returns its exit status.
int RunStation(int argc, char** argv);
