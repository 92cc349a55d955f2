/*
 * Maps failure classes and cycle phases to short names through tables indexed by enum value. It
 * also gives the view's default station message, which goes to the process's message sink under
 * the station's message title.
 */
#include "core/BurnView.h"

#include "core/StationTexts.h"
#include "zemora/sinks.h"

namespace Corvane {

const char* FailureClassName(FailureClass failure) {
  static constexpr const char* kNames[] = {"none",        "port",    "handshake",
                                           "transfer",    "rate change", "timeout",
                                           "unconfirmed end", "identity"};
  // An index past the eight names yields "none" instead of reading beyond the table.
  const auto index = static_cast<size_t>(failure);
  return index < std::size(kNames) ? kNames[index] : "none";
}

const char* CyclePhaseName(CyclePhase phase) {
  static constexpr const char* kNames[] = {"waiting", "burning", "done", "failed", "remove"};
  const auto index = static_cast<size_t>(phase);
  return index < std::size(kNames) ? kNames[index] : "waiting";
}

void BurnView::ShowStationMessage(const std::wstring& text) {
  Zemora::ShowMessage(text, kTextMessageTitle);
}

}  // namespace Corvane
