#pragma once
// The station's own texts for the port table, the buttons and its messages. The controller
// reports them as messages (an id, its arguments and the text below), so that views translate by
// id; the texts are the catalogue's (zemora/message.h).
#include <string>
#include <utility>
#include <vector>

#include "zemora/message.h"

namespace Corvane {

using Zemora::MessageId;

inline Zemora::Message StationMessage(MessageId id, std::vector<std::wstring> args = {}) {
  return Zemora::MakeMessage(id, std::move(args));
}
// A finished board of the continuous mode: its result (none for a burned one), then the request
// to take it away.
inline Zemora::Message RemoveBoardMessage(const Zemora::Message& result) {
  if (result.text.empty()) return StationMessage(MessageId::RemoveBoard);
  return Zemora::MakeMessage(MessageId::ResultRemoveBoard, {}, {result});
}

inline constexpr const wchar_t* kTextOpenFailed = L"打开串口失败";
inline constexpr const wchar_t* kTextNoAnswer = L"通信失败";
inline constexpr const wchar_t* kTextDone = L"下载完成";
inline constexpr const wchar_t* kTextErasing = L" 擦写中...";  // after the item key
inline constexpr const wchar_t* kTextNoDevice = L"未发现设备";
inline constexpr const wchar_t* kTextRateFailed = L"uart port %d set rate %d failed!";
// A port beyond the twelfth opened one: no slot is left for it in this burn.
inline constexpr const wchar_t* kTextNoSlot = L"无空闲通道，未烧录";
// The line of a burning port failed (adapter unplugged, read or write error).
inline constexpr const wchar_t* kTextLineLost = L"串口连接中断";
// The port of a burning slot disappeared from the port list.
inline constexpr const wchar_t* kTextPortRemoved = L"设备已移除";
// The device under a socket's name is not the socket's own (another adapter took the name, or
// a terminal of another program): nothing was sent to it.
inline constexpr const wchar_t* kTextForeignDevice = L"非本插座设备，未通信";
// The continuous mode starts on sockets named by the kernel's device names; "COMn (device)" of
// each follows.
inline constexpr const wchar_t* kTextKernelNames =
    L"以下插座按内核设备名配置，换插后该名称可能属于其他设备，请用 corvane-ports 学习插座：";
// A board that answered went silent for longer than the station's silence limit.
inline constexpr const wchar_t* kTextSilence = L"通信超时";
// Every item was sent, but the board never acknowledged the end of the burn.
inline constexpr const wchar_t* kTextEndUnconfirmed = L"下载结束未确认";
// Another program burns on this station folder; the holder follows ("pid 1234 (corvane-burn)").
inline constexpr const wchar_t* kTextStationBusy = L"本工位正被其他程序烧录：";
inline constexpr const wchar_t* kTextStationLockFailed = L"无法锁定本工位：";
inline constexpr const wchar_t* kTextMessageTitle = L"提示";
// A row whose port the burn is opening.
inline constexpr const wchar_t* kTextOpening = L"打开串口...";
// A row whose board was still burning when the operator stopped the burn.
inline constexpr const wchar_t* kTextStopped = L"已停止";
// Rows of the continuous mode.
inline constexpr const wchar_t* kTextWaitingForBoard = L"等待插入设备";
inline constexpr const wchar_t* kTextRemoveBoard = L"请取下设备";
// A board burned again after a failure a new attempt may cure: "第2次尝试", alone or before what
// its row shows.
inline Zemora::Message AttemptMessage(int attempt) {
  return StationMessage(MessageId::Attempt, {std::to_wstring(attempt)});
}
inline Zemora::Message AttemptMessage(int attempt, const Zemora::Message& then) {
  return Zemora::MakeMessage(MessageId::AttemptThen, {std::to_wstring(attempt)}, {then});
}
// The continuous mode's check box.
inline constexpr const wchar_t* kTextContinuous = L"连续烧录";

inline constexpr const wchar_t* kTextBurn = L"烧录";
inline constexpr const wchar_t* kTextStop = L"停止";
inline constexpr const wchar_t* kTextFactory = L"工厂测试";
inline constexpr const wchar_t* kTextFactoryBurning = L"烧录测试固件中";

}  // namespace Corvane
