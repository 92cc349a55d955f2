// The board identity hook of the controller: a run checks with the source before its ports are
// written, each board gets its values at its first "C" (or fails before a byte is sent to it),
// and each board's values are settled once its burn has ended.
#include <glog/logging.h>

#include "core/BurnController.h"

namespace Corvane {

bool BurnController::BeginIdentityRun(const RunSnapshot& run) {
  BoardIdentitySource* source = m_identity.load();
  if (source == nullptr) return true;
  const std::wstring refusal = source->BeginRun(run);
  if (refusal.empty()) return true;
  m_view.OnStationMessage(Zemora::TextMessage(refusal));
  return false;
}

bool BurnController::TakeIdentity(PortSlot& slot, const SlotTicket& ticket, UartCommon& session) {
  BoardIdentitySource* source = m_identity.load();
  if (source == nullptr) return true;
  int comNumber = 0;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    comNumber = slot.outcome.comNumber;
    if (!slot.outcome.identity.empty() && slot.identityBytes) {
      // A later attempt at the same board: it keeps the values its first attempt was given.
      session.SetItemBytes(slot.identityBytes);
      return true;
    }
  }
  // The ledger is asked without the state lock: other slots go on meanwhile.
  IdentityGrant grant = source->Reserve(static_cast<int>(slot.Index()), comNumber);
  if (!grant.refusal.empty()) {
    LOG(ERROR) << "in function[" << "BurnController::TakeIdentity" << "], COM" << comNumber
               << " gets no identity; nothing sent to it";
    FinishPort(slot, false, ticket, true, FailureClass::Identity, grant.refusal, true);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (HoldsTicketLocked(slot, ticket, true)) {
      slot.outcome.identity = grant.values;
      slot.outcome.label = grant.label;
      slot.identityItem = grant.identityItem;
      slot.identityBytes = grant.itemBytes;
      session.SetItemBytes(grant.itemBytes);
      return true;
    }
  }
  // Stopped while the values were reserved: nothing was sent, they go back.
  PortOutcome unsent;
  unsent.slot = static_cast<int>(slot.Index());
  unsent.comNumber = comNumber;
  unsent.identity = grant.values;
  unsent.label = grant.label;
  source->End(unsent);
  return false;
}

void BurnController::SettleIdentity(const PortOutcome& outcome) {
  BoardIdentitySource* source = m_identity.load();
  if (source != nullptr && !outcome.identity.empty()) source->End(outcome);
}

}  // namespace Corvane
