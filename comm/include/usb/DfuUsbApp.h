#pragma once
// USB DFU burn engine: burns one device in DFU mode by running the external DFU utility step by
// step as an INI operation script prescribes.
//
// A host creates one engine per device, configures it (status callback, script, replace words,
// device path) and calls one operation at a time on one thread. Close and ExitProcess may be
// called from another thread while an operation runs.
//
// The operation script: section "RUNTIMEPARAMOPTION" holds the engine's settings,
// "ITEMIMGMAPINGOPTION" the burn items (IMGMAPPINGNUMS, IMGMAPPINGITEM1..N, words separated by
// "|+|": image path or a "#" word for the host's path, then the alternate setting), and every
// operation section holds P_NUMS and P_STEP1..n for its item prefixes P. A step line has up to six
// fields separated by "||==||" (flag, command, error pattern, ok pattern, upload file, attempts),
// each made of "|+|"-separated words; words starting with "#" are placeholders.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "usb/FileDigest.h"
#include "usb/TProtocolInfo.h"
#include "usb/UseConsoleProcess.h"
#include "zemora/export.h"
#include "zemora/message.h"

class ZEM_EXPORT DfuUsbApp {
 public:
  enum DFU_STATUS {
    DFU_STATUS_NONE = 0,    // the status query saw none of its texts
    DFU_STATUS_FOUND = 1,   // "Found DFU!"
    DFU_STATUS_BOOT1 = 2,   // "boot1 status!"
    DFU_STATUS_BOOT2 = 3,   // "boot2 status!"
    DFU_STATUS_BURNED = 4,  // after a successful full burn
  };
  using ResetStartButtonStatusFunc = std::function<void()>;
  // Item number -> words: 0 the image path, 1 the display name (matched against partition names).
  using ReplaceWordMap = std::map<int, std::vector<std::wstring>>;
  // Item key IMGMAPPINGITEMi -> words: 0 the image path, 1 the alternate-setting number.
  using ItemInfoMap = std::map<std::wstring, std::vector<std::wstring>>;

  DfuUsbApp();
  // Stores the script path without reading it, and the replace words.
  DfuUsbApp(const std::wstring& iniFile, const ReplaceWordMap& replaceWord);
  // Ends a utility that is still running.
  ~DfuUsbApp();
  DfuUsbApp(const DfuUsbApp&) = delete;
  DfuUsbApp& operator=(const DfuUsbApp&) = delete;

  // Status texts (ANSI) go to the callback with false, progress reports with true.
  void SetOperStatusCallbackFunc(const OperStatusCallbackFunc& callback);
  // The status texts again as messages (an id and its arguments beside the text), for a host
  // that shows them in another language; progress reports come only through the callback above.
  using OperStatusMessageFunc = std::function<void(const Zemora::Message& message)>;
  void SetOperStatusMessageCallback(OperStatusMessageFunc callback) {
    m_operStatusMessageCallback = std::move(callback);
  }
  void SetResetStartButtonStatus(const ResetStartButtonStatusFunc& callback);
  // Stores the script path and reads its "RUNTIMEPARAMOPTION" section.
  void SetIniFile(std::wstring iniFile);
  void SetReplaceWord(ReplaceWordMap replaceWord);
  // Device path used by "#PATHNUM", "#DEVNUM" and the status query; empty for "the only device".
  // A path that fails dfu_device::PathProblem is refused (false): no step runs and no status is
  // queried until an acceptable path is set.
  bool SetCurrentOperDevPathNum(std::wstring devPath);
  void SetWifimacAndBtsn(const std::wstring& wifimac, const std::wstring& btsn);
  void SetDevStatus(const DFU_STATUS& status);

  // Largest status command line, in characters.
  static constexpr size_t kDevStatusOrderMax = 1023;

  // Queries the state of the device at the path (the current device path when empty) and keeps
  // it; returns the state, unchanged when the query could not be made. A status command longer
  // than kDevStatusOrderMax or a path that fails dfu_device::PathProblem is refused, not run.
  DFU_STATUS GetDevStatus(const std::wstring& devPath);
  // True when "dfu-util.exe -l" lists a DFU device (the find-device pattern).
  bool DfuUsbDeviceExists();
  // Runs the command and appends every text between the item marker and the next double quote
  // to items; returns the number appended.
  int GetDeviceInfo(const std::wstring& order, const std::wstring& itemMarker,
                    std::vector<std::wstring>& items);

  // Standard burn: boot stages, partition table, every flash image the host named, reset. Clears
  // the stop request first; calls the reset-button callback at the end, success or not.
  bool DfuUsbTypeStartBurning();
  // Standard burn that also writes both identity values (see SetWifimacAndBtsn), through the
  // byte files Logs/<device path>_Wifimac.dat and _Btsn.dat of the base folder. Keeps a stop
  // request made since the last operation, and calls no reset-button callback.
  bool FullDfuUsbTypeStartBurning();
  // After FullDfuUsbTypeStartBurning: false while it had not yet started the flash steps that
  // carry the identity values, so a failure then provably left them off the device.
  bool IdentityMayHaveBeenSent() const { return m_bIdentityMayBeSent; }
  // Boot stages, partition table, then the erase steps; no reset follows.
  bool EraseFlash();

  // Identity values. The write operations take the byte file to write (refused when its path
  // holds a blank or a quote, which the utility's command line cannot carry); the read operations
  // give the value back as 12 upper-case hexadecimal digits and leave it unchanged when the
  // read-back is refused.
  bool BurningWifimac(std::wstring& itemFile);
  bool ReadWifimac(std::wstring& wifimac);
  bool BurningBtsn(std::wstring& itemFile);
  bool ReadBtsn(std::wstring& btsn);
  // Dumps a flash region; the texts go to the script's "#FLASHADDRESS", "#FLASHLENGTH" and
  // "#SELFLASHDUMPFILE" unchanged, and are refused when one holds a blank or a quote.
  bool ReadFlashDump(const std::wstring& address, const std::wstring& length,
                     const std::wstring& dumpFile);

  // Stop request: the running operation ends at its next checkpoint. Any thread.
  void Close();
  // Ends the utility that the running step waits for; that step fails. Any thread.
  void ExitProcess();

 private:
  friend struct DfuUsbAppTestAccess;
  friend struct DfuUsbAppBurnTestAccess;

  // Hands the engine's runner settings to the runner.
  void Init();

  // Burn flow.
  bool StartBurning();
  // Item map, boot stages, partition table and the device's partition numbers.
  bool SetSubregion();
  bool BurningBoot();
  // Partition name -> alternate-setting number, as the device lists them.
  bool GetSubregionInfo(std::map<std::wstring, std::wstring>& subinfo);
  bool UpdateSubinfo();
  bool BurningFlash();
  bool Reset();
  // Status text to the status callback (not a progress report).
  void WriteOperLog(const Zemora::Message& message);
  void ResetStartButtonStatus();
  // Display name of a host item (replace word 1), empty when there is none.
  std::wstring ItemDisplayName(int item) const;

  // Clears the stop request, sets the partitions up, then runs the option section's steps for the
  // item prefix between the start and failure texts; logs its failures under prefix.
  bool RunOptionOperation(const std::string& prefix, const std::wstring& option,
                          const std::wstring& itemPrefix, const Zemora::Message& startText,
                          const Zemora::Message& failedText);
  // The flows shared by the Wi-Fi MAC (wifimac true) and the Bluetooth serial operations.
  bool WriteIdentity(bool wifimac, std::wstring& itemFile);
  bool ReadIdentity(bool wifimac, std::wstring& value);
  // Writes the bytes of the hexadecimal text to base folder + "/Logs/" + fileName and reports
  // the path. Refuses a text that is empty, longer than 256 digits, of odd length or not
  // hexadecimal, and a file name that could leave the Logs folder.
  bool HexStrToBinSerialToFile(const std::wstring& hexText, const std::wstring& fileName,
                               std::wstring& filePath);

  // Operation script.
  void GetRuntimeParam();
  bool ResolveProtocol();
  void GetOperStepsByOptionAndItemprefix(const std::wstring& option, const std::wstring& itemPrefix,
                                         std::vector<TProtocolInfo>& steps);
  std::wstring TransferredSpecialWord(const std::wstring& word, const std::wstring& itemPrefix);
  // Base folder + "/upload/", created when missing.
  std::wstring GetUploadFlashItemDir();

  // File digests (see usb/FileDigest.h).
  void CalBufferMd5(const unsigned char* data, size_t length,
                    char (&md5Text)[file_digest::kMd5TextSize]);
  bool ReadFileContext(const std::wstring& path, std::unique_ptr<unsigned char[]>& content,
                       uint32_t& length);
  bool ReadFileSomeSizeContext(const std::wstring& path, std::unique_ptr<unsigned char[]>& content,
                               const uint32_t& wantSize);
  std::wstring CalFileMd5(const std::wstring& path);
  std::wstring CalFileSomeSizeMd5(const std::wstring& path, const uint32_t& size);

  // Step execution.
  // Runs a step list; the item key names the reference file of "#COMPAREMD5".
  bool BurningItem(const std::vector<TProtocolInfo>& steps, const std::wstring& itemKey);
  // Runs a flash item's step list; downloadMd5 is the image's digest, size its length.
  bool FlashBurningItemOper(const std::vector<TProtocolInfo>& steps,
                            const std::wstring& downloadMd5, const uint32_t& size);
  // Key = prefix + index (prefix alone for -1); reads the key's steps of the section and runs
  // them with BurningItem.
  bool BurningSingleItemOption(const std::wstring& option, const std::wstring& itemPrefix,
                               int& index);
  bool FullOptionOperation(const std::wstring& option, const std::wstring& itemPrefix, int& index);
  // One ordinary step with its attempts; runner names the step runner in the failure line.
  bool RunOrdinaryStep(const TProtocolInfo& step, const char* runner);

  OperStatusCallbackFunc m_operStatusCallback = nullptr;
  OperStatusMessageFunc m_operStatusMessageCallback;
  ResetStartButtonStatusFunc m_resetStartButtonStatus = nullptr;
  std::wstring m_strIniFile;
  ReplaceWordMap m_mapReplaceWord;
  ItemInfoMap m_mapItemInfo;
  UseConsoleProcess m_useConsoleProcess;
  std::wstring m_strUploadFile;
  int m_iPipeSpyUponTimes = 2;
  int m_iPipeSpyUponBetweenTime = 700;
  std::wstring m_strFindDevicePattern = L"Found DFU: [";
  std::atomic<bool> m_bStop{false};
  std::wstring m_strItemFile;
  bool m_bIsMd5Check = true;
  std::wstring m_strCurrentOperDevPathNum;
  bool m_bDevPathRefused = false;  // the last path set was refused
  std::wstring m_strFlashAddress;
  std::wstring m_strFlashLength;
  std::wstring m_strFlashDumpFile;
  int m_iPartionIndex = 4;
  std::wstring m_strWifiBtName;
  std::wstring m_strWifiBtNumber;
  std::wstring m_strItemFileWifimacName;
  std::wstring m_strItemFileBtsnName;
  std::wstring m_strWifimac;
  std::wstring m_strBtsn;
  int m_iGetDevInfoBetweenTime = 100;
  DFU_STATUS m_devStatus = DFU_STATUS_FOUND;
  bool m_bIdentityMayBeSent = false;
  // Size of the file named by the last "#ITEMFILENAME"; kept per engine, so engines burning
  // several devices at once never read back with another engine's size.
  uint64_t m_ullActualFileSize = 0;
};
