// Version of the communication library, for hosts that report what they run with.
#include "corvane_version.h"
#include "zemora/export.h"

extern "C" ZEM_EXPORT const char* ZemCommunicateSwitchVersion() { return CORVANE_VERSION; }
