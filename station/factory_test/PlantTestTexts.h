#pragma once
// The factory test window's own texts.
namespace Corvane {

inline constexpr const wchar_t* kTextPlantTestCaption = L"tarvikCorvane工厂测试";
inline constexpr const wchar_t* kTextStartTest = L"开始测试";
inline constexpr const wchar_t* kTextTestingButton = L"测试中..";
inline constexpr const wchar_t* kTextTestingCell = L"测试中";
inline constexpr const wchar_t* kTextSlotTesting = L"正在测试";
inline constexpr const wchar_t* kTextSlotTested = L"测试完成";
inline constexpr const wchar_t* kTextRunFinished = L"测试完成！";
inline constexpr const wchar_t* kTextTestOpenFailed = L"打开串口失败";

// Fixed columns of the result table; the test columns follow.
inline constexpr const wchar_t* kPlantTestFixedColumns[] = {L"序号", L"COM号", L"设备状态",
                                                            L"WIFI MAC", L"SN号"};
inline constexpr int kColumnRowNumber = 0;
inline constexpr int kColumnCom = 1;
inline constexpr int kColumnState = 2;
inline constexpr int kFirstTestColumn = 5;

// Commands of the microphone test besides its own.
inline constexpr const char* kMicRecordCommand = "record_test_start labs";
inline constexpr const char* kMicStopCommand = "audio_test_stop";

}  // namespace Corvane
