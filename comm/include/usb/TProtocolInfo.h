#pragma once
// One step of a scripted operation. The record is shared by the UART command script and the DFU
// operation script; it is defined once, beside the UART engine, and offered here under the name
// the DFU side uses.
#include "uart/ProtocolInfo.h"
