// Which device a slot's port is. The slot's open itself refuses a device that is not its own
// (PortSlot); here the operator is told: a warning when the continuous mode starts on ports named
// by the kernel's device names, and the row and the log of a slot whose device was refused.
#include <glog/logging.h>

#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "serial/SerialControl.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"

namespace Corvane {

void BurnController::WarnKernelNames(const std::vector<int>& comNumbers) {
  std::wstring sockets;
  for (int comNumber : comNumbers) {
    const std::string device =
        m_resolveDevice ? m_resolveDevice(comNumber) : PortCatalogue().DeviceFor(comNumber);
    if (!PortCatalogue::IsKernelName(device)) continue;
    LOG(WARNING) << "in function[" << "BurnController::WarnKernelNames" << "], COM" << comNumber
                 << " is named by the kernel's name " << device
                 << ": after a re-plug another device may take it; learn the sockets with "
                    "corvane-ports";
    if (!sockets.empty()) sockets += L", ";
    sockets += L"COM" + std::to_wstring(comNumber) + L" (" + Zemora::ANSI_to_Unicode(device) + L")";
  }
  if (!sockets.empty()) m_view.OnStationMessage(StationMessage(MessageId::KernelNames, {sockets}));
}

void BurnController::ShowDeviceRefusal(PortSlot& slot, const SlotTicket& ticket, bool refused) {
  int comNumber = 0;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(slot, ticket, false) || slot.deviceRefused == refused) return;
    slot.deviceRefused = refused;
    comNumber = slot.cycle.comNumber;
  }
  if (!refused) {
    LOG(INFO) << "in function[" << "BurnController::ShowDeviceRefusal" << "], COM" << comNumber
              << " has its own device again";
    PublishCycle(slot, true);
    return;
  }
  // Once per refusal, not at every open the slot tries while the device stays.
  LOG(WARNING) << "in function[" << "BurnController::ShowDeviceRefusal" << "], "
               << slot.Comm().LastError() << "; nothing is sent to it";
  std::lock_guard<std::mutex> list(m_table.Lock());
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!HoldsTicketLocked(slot, ticket, false) || !slot.life.cycling) return;
  }
  const int row = m_table.Find(comNumber);
  SetRowColourLocked(row, RowColour::Red);
  SetRowTextLocked(row, StationMessage(MessageId::ForeignDevice));
}

}  // namespace Corvane
