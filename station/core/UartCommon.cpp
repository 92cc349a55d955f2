#include "core/UartCommon.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace {

bool TriggersRateChange(const std::wstring& key) { return key == L"head_s" || key == L"boot_s"; }

constexpr unsigned char kAck = 0x06;
constexpr unsigned char kNak = 0x15;
constexpr unsigned char kCan = 0x18;

}  // namespace

UartCommon::UartCommon()
    : UartCommon(std::make_shared<const std::vector<BurnItem>>(GetStationSettings().items),
                 GetStationSettings().m_iHighBaudRate) {}

UartCommon::UartCommon(std::shared_ptr<const std::vector<BurnItem>> items, int highBaudRate)
    : UartApp(XMODERM_SEND),
      m_pItems(items ? std::move(items) : std::make_shared<const std::vector<BurnItem>>()),
      m_iHighBaudRate(highBaudRate) {
  m_xmoderm.KeepFailures(true);
  Init();
}

void UartCommon::Init() {
  m_curItem = m_pItems->begin();
  m_itemArmed = false;
  m_awaitingEnd = false;
  m_pfnChangeRate = nullptr;
}

void UartCommon::SetPort(int comNumber) { UartApp::SetPort(comNumber); }

void UartCommon::SetWriteDataCallFunc(WriteDataCallFunc func) {
  UartApp::SetWriteDataCallFunc(std::move(func));
}

void UartCommon::SetChangeRateCallback(ChangeRateFunc func) { m_pfnChangeRate = std::move(func); }

void UartCommon::SetRateChangePause(std::chrono::milliseconds pause) { m_rateChangePause = pause; }

int UartCommon::DealByte(unsigned char byte) {
  if (m_awaitingEnd) {
    // Only the answer to the last EOT counts now: a start request must not send the last item
    // again, and the board's chatter is not an answer.
    if (byte != kAck && byte != kNak && byte != kCan) return kGoingOn;
    if (UartDeal(byte) == kFailed) return kFailed;
    if (!m_xmoderm.EndConfirmed()) return kGoingOn;
    m_awaitingEnd = false;
    return kAllDone;
  }
  if (!m_itemArmed) {
    if (m_curItem == m_pItems->end()) {
      return kGoingOn;
    }
    // Item paths are relative to the station's base folder, whatever the working directory.
    const std::wstring path = Zemora::ANSI_to_Unicode(StationPath(m_curItem->path));
    SetXmodermOperFile(path);
    const auto index = static_cast<size_t>(m_curItem - m_pItems->begin());
    if (m_itemBytes && index < m_itemBytes->size() && (*m_itemBytes)[index]) {
      m_xmoderm.SetTransferBytes((*m_itemBytes)[index]);
      m_currentSize = (*m_itemBytes)[index]->size();
    } else {
      m_currentSize = Zemora::path::file_size(path);
    }
    char sizeText[16];
    std::snprintf(sizeText, sizeof sizeText, "0x%x", static_cast<unsigned>(m_currentSize));
    SetFlashItemSize(Zemora::ANSI_to_Unicode(sizeText));
    m_itemArmed = true;
  }

  const int result = UartDeal(byte);
  if (result != kItemDone) {
    return result;
  }
  m_itemArmed = false;
  if (TriggersRateChange(m_curItem->key) && m_pfnChangeRate != nullptr) {
    if (!m_pfnChangeRate(GetPort(), m_iHighBaudRate)) {
      return kFailed;
    }
    if (m_rateChangePause.count() > 0) {
      std::this_thread::sleep_for(m_rateChangePause);
    }
  }
  ++m_curItem;
  // The burn is complete only once the board has taken the end of the last item: a board that
  // stops answering after the last packet must not count as burned.
  if (m_curItem == m_pItems->end()) m_awaitingEnd = true;
  return kItemDone;
}

BurnItem UartCommon::GetCurrentItem() const {
  if (m_curItem == m_pItems->end()) {
    return BurnItem{};
  }
  return *m_curItem;
}
