/*
 * Parses a millisecond wait and maps each wait option's name to the BurnTimings member it sets, so
 * a caller can assign the parsed wait through the returned pointer-to-member.
 */
#include "core/CommandOptions.h"

#include <cerrno>
#include <cstdlib>

namespace Corvane {

bool ParseWaitMs(const std::string& text, std::chrono::milliseconds& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // Rejects overflow (errno), trailing text such as "500ms", negatives and anything above 3600000
  // ms (one hour), leaving value untouched.
  if (errno != 0 || *end != '\0' || parsed < 0 || parsed > 3600000) return false;
  value = std::chrono::milliseconds(parsed);
  return true;
}

std::chrono::milliseconds BurnTimings::*WaitOptionField(const std::string& name) {
  if (name == "--wait-handshake") return &BurnTimings::handshakeWait;
  if (name == "--wait-open") return &BurnTimings::openSettle;
  if (name == "--wait-reopen") return &BurnTimings::reopenWait;
  if (name == "--wait-rate") return &BurnTimings::rateChangePause;
  return nullptr;
}

}  // namespace Corvane
