#pragma once
// Shared pieces of the USB suites: temporary folders, captured glog records, a PATH folder on
// which the DFU utility simulator answers as "dfu-util", simulated devices, small scripts.
#include <glog/logging.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "usb/DfuUsbApp.h"
#include "whole_file.h"

namespace usb_test {

using corvane_test::LogCapture;
using corvane_test::TempDir;

// Folder holding a "dfu-util" link to the simulator; put first on PATH by the suites' environment.
const std::filesystem::path& SimulatorPathFolder();
// Absolute path of the simulator program.
std::string SimulatorProgram();

// Writes an executable shell script (the text after "#!/bin/sh\n") and returns its path.
std::filesystem::path WriteScript(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& body);
void WriteFile(const std::filesystem::path& file, const std::string& bytes);

// Makes <folder>/state the simulator's state folder (DFU_SIM_STATE) and returns it.
std::filesystem::path UseSimulatorState(const std::filesystem::path& folder);
// Simulated device at the USB path inside the simulator's state folder.
void AddDevice(const std::filesystem::path& state, const std::string& usbPath,
               const std::map<std::string, std::string>& settings = {});
// Sets the simulator's fault switches (KEY=VALUE lines of <state>/faults).
void SetFaults(const std::filesystem::path& state, const std::map<std::string, std::string>& faults);

}  // namespace usb_test

// Reaches the engine's private operations for the tests.
struct DfuUsbAppTestAccess {
  static void GetRuntimeParam(DfuUsbApp& app) { app.GetRuntimeParam(); }
  static bool ResolveProtocol(DfuUsbApp& app) { return app.ResolveProtocol(); }
  static std::vector<TProtocolInfo> Steps(DfuUsbApp& app, const std::wstring& option,
                                          const std::wstring& prefix) {
    std::vector<TProtocolInfo> steps;
    app.GetOperStepsByOptionAndItemprefix(option, prefix, steps);
    return steps;
  }
  static std::wstring Expand(DfuUsbApp& app, const std::wstring& word, const std::wstring& prefix) {
    return app.TransferredSpecialWord(word, prefix);
  }
  static std::wstring UploadDir(DfuUsbApp& app) { return app.GetUploadFlashItemDir(); }
  static bool BurningItem(DfuUsbApp& app, const std::vector<TProtocolInfo>& steps,
                          const std::wstring& key) {
    return app.BurningItem(steps, key);
  }
  static bool FlashBurningItemOper(DfuUsbApp& app, const std::vector<TProtocolInfo>& steps,
                                   const std::wstring& md5, uint32_t size) {
    return app.FlashBurningItemOper(steps, md5, size);
  }
  static bool BurningSingleItemOption(DfuUsbApp& app, const std::wstring& option,
                                      const std::wstring& prefix, int index) {
    return app.BurningSingleItemOption(option, prefix, index);
  }
  static bool FullOptionOperation(DfuUsbApp& app, const std::wstring& option,
                                  const std::wstring& prefix, int index) {
    return app.FullOptionOperation(option, prefix, index);
  }
  static std::wstring CalFileMd5(DfuUsbApp& app, const std::wstring& path) {
    return app.CalFileMd5(path);
  }
  static DfuUsbApp::ItemInfoMap& ItemMap(DfuUsbApp& app) { return app.m_mapItemInfo; }
  static std::wstring& UploadFile(DfuUsbApp& app) { return app.m_strUploadFile; }
  static std::wstring& ItemFile(DfuUsbApp& app) { return app.m_strItemFile; }
  static std::wstring& WifimacFile(DfuUsbApp& app) { return app.m_strItemFileWifimacName; }
  static std::wstring& BtsnFile(DfuUsbApp& app) { return app.m_strItemFileBtsnName; }
  static std::wstring& FlashAddress(DfuUsbApp& app) { return app.m_strFlashAddress; }
  static std::wstring& FlashLength(DfuUsbApp& app) { return app.m_strFlashLength; }
  static std::wstring& FlashDumpFile(DfuUsbApp& app) { return app.m_strFlashDumpFile; }
  static bool& Md5Check(DfuUsbApp& app) { return app.m_bIsMd5Check; }
  static int PartionIndex(DfuUsbApp& app) { return app.m_iPartionIndex; }
  static const std::wstring& FindDevicePattern(DfuUsbApp& app) { return app.m_strFindDevicePattern; }
  static const std::wstring& WifiBtName(DfuUsbApp& app) { return app.m_strWifiBtName; }
  static std::wstring& WifiBtNumber(DfuUsbApp& app) { return app.m_strWifiBtNumber; }
  static UseConsoleProcess& Runner(DfuUsbApp& app) { return app.m_useConsoleProcess; }
};
