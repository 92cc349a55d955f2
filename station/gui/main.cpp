// CorvaneBurnTool: the burn station's window program.
#include "StationApp.h"

int main(int argc, char** argv) { return RunStation(argc, argv); }
