#pragma once
// The burn session of one serial port: walks the item list from first to last item, names each
// item's file to the engine when the board asks for it, switches the line to the high rate after
// the burn header, and tells the controller how the session goes. Driven by one thread (the
// port's worker); the list is only read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "package/BurnItems.h"
#include "uart/UartApp.h"

class UartCommon : public UartApp {
 public:
  // Rate-change callback: (COM port number, baud rate) -> accepted. A callable, so that the
  // owner binds each session to its own slot.
  using ChangeRateFunc = std::function<bool(int comNumber, int baudRate)>;

  // DealByte results.
  static constexpr int kFailed = 0;
  static constexpr int kGoingOn = 1;
  static constexpr int kItemDone = 2;
  static constexpr int kAllDone = 3;

  // A session over the station's current item list and download rate (a copy taken now).
  UartCommon();
  // A session over the given list, switching to highBaudRate after "head_s"/"boot_s".
  UartCommon(std::shared_ptr<const std::vector<BurnItem>> items, int highBaudRate);

  // Cursor on the first item, nothing armed, no rate callback.
  void Init();
  void SetPort(int comNumber);
  void SetWriteDataCallFunc(WriteDataCallFunc func);
  void SetChangeRateCallback(ChangeRateFunc func);
  // Pause after a successful rate change, so the line has settled before the board's next
  // request is answered (5 ms).
  void SetRateChangePause(std::chrono::milliseconds pause);
  // The items' bytes, read once for every session of a run, by item position (null entries, or
  // none: the engine reads the item's file).
  void SetItemBytes(std::shared_ptr<const std::vector<TarvikXmoderm::SharedFile>> bytes) {
    m_itemBytes = std::move(bytes);
  }

  // One received byte: 0 the session failed, 1 nothing to report, 2 an item finished and the
  // cursor moved on (also the last one, whose end the board has yet to acknowledge), 3 the board
  // acknowledged the end of the last item: the burn is complete.
  int DealByte(unsigned char byte);
  // When the bytes handed in next arrived (see TarvikXmoderm::SetNow).
  void SetNow(TarvikXmoderm::Clock::time_point now) { m_xmoderm.SetNow(now); }
  // Every byte that had arrived was handed in.
  void EndOfInput() { m_xmoderm.EndOfInput(); }
  // Every item was sent; the board has not acknowledged the end of the last one yet.
  bool AwaitingEnd() const { return m_awaitingEnd; }
  // The item under the cursor (an empty item once the list is done).
  BurnItem GetCurrentItem() const;
  // Size of the armed item's file as handed to the engine (0 before the first arming).
  uint64_t GetCurrentItemSize() const { return m_currentSize; }
  // The item that finished last was skipped at the board's request, not sent.
  bool LastItemSkipped() const { return m_xmoderm.LastFileSkipped(); }
  // What the transfer engine said when the session failed ("" when it said nothing). The engine
  // keeps its failures for the session's owner instead of telling the message sink.
  const std::wstring& FailureText() const { return m_xmoderm.LastFailure(); }
  const Zemora::Message& FailureMessage() const { return m_xmoderm.LastFailureMessage(); }

 private:
  std::shared_ptr<const std::vector<BurnItem>> m_pItems;
  std::vector<BurnItem>::const_iterator m_curItem;
  bool m_itemArmed = false;
  ChangeRateFunc m_pfnChangeRate = nullptr;
  int m_iHighBaudRate = 0;
  std::chrono::milliseconds m_rateChangePause{5};
  uint64_t m_currentSize = 0;
  bool m_awaitingEnd = false;
  std::shared_ptr<const std::vector<TarvikXmoderm::SharedFile>> m_itemBytes;
};
