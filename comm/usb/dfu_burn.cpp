// DfuUsbApp: the burn flow (boot stages, partition table, flash images, reset), erase, the
// device presence, listing and state queries, and the operator's status texts.
#include <glog/logging.h>

#include "dfu_text.h"
#include "usb/DfuUsbApp.h"
#include "usb/DevicePath.h"
#include "zemora/path.h"

using dfu_text::Ansi;
using dfu_text::Prefix;

namespace {

// Item n of m_mapItemInfo is keyed by this prefix plus n; for example, item 3 is IMGMAPPINGITEM3.
// Items 1 and 2 are the boot stages.
const std::wstring kItemPrefix = L"IMGMAPPINGITEM";

std::wstring ItemKey(int item) { return kItemPrefix + std::to_wstring(item); }

}  // namespace

// Each callback is called only when it is set. The first receives the narrow ANSI text with false
// as its flag; the second receives the whole message.
void DfuUsbApp::WriteOperLog(const Zemora::Message& message) {
  if (m_operStatusCallback != nullptr) m_operStatusCallback(Ansi(message.text), false);
  if (m_operStatusMessageCallback != nullptr) m_operStatusMessageCallback(message);
}

void DfuUsbApp::ResetStartButtonStatus() {
  if (m_resetStartButtonStatus != nullptr) m_resetStartButtonStatus();
}

// Word 1 of an item's replace words is its display name. UpdateSubinfo also uses that word as the
// partition key. Unknown items, and items with fewer than two words, get an empty name.
std::wstring DfuUsbApp::ItemDisplayName(int item) const {
  const auto words = m_mapReplaceWord.find(item);
  if (words == m_mapReplaceWord.end() || words->second.size() < 2) return std::wstring();
  return words->second[1];
}

// An empty devPath means the current operation's path. On a refusal, or on an out-of-range result,
// the last known status is returned unchanged.
DfuUsbApp::DFU_STATUS DfuUsbApp::GetDevStatus(const std::wstring& devPath) {
  const std::wstring& path = devPath.empty() ? m_strCurrentOperDevPathNum : devPath;
  const std::wstring order = L"dfu-util.exe -l -p " + path;
  // The limit applies to the whole command, prefix included, so the longest accepted path is
  // kDevStatusOrderMax minus the prefix length.
  if (order.size() > kDevStatusOrderMax) {
    LOG(ERROR) << Prefix("GetDevStatus") << "device path is too long for the status command, "
               << order.size() << " characters, at most " << kDevStatusOrderMax
               << " are allowed!";
    return m_devStatus;
  }
  // The refused flag matters only when falling back to the stored path. An explicit devPath is
  // judged by PathProblem alone.
  const std::string problem = devPath.empty() && m_bDevPathRefused
                                  ? std::string("the device path set was refused")
                                  : dfu_device::PathProblem(path);
  if (!problem.empty()) {
    LOG(ERROR) << Prefix("GetDevStatus") << problem << ", refused!";
    return m_devStatus;
  }
  const int result =
      m_useConsoleProcess.GetDevStatus(order, L"Found DFU!", L"boot1 status!", L"boot2 status!");
  // Only values from DFU_STATUS_NONE to DFU_STATUS_BOOT2 are taken. Anything else, such as a
  // negative result, keeps the previous status.
  if (result >= DFU_STATUS_NONE && result <= DFU_STATUS_BOOT2) {
    m_devStatus = static_cast<DFU_STATUS>(result);
  }
  return m_devStatus;
}

bool DfuUsbApp::DfuUsbDeviceExists() {
  // The find pattern is loaded the first time it is needed.
  if (m_strFindDevicePattern.empty()) GetRuntimeParam();
  if (!m_useConsoleProcess.ExexcuteProcessNoNamePipeSync(L"dfu-util.exe -l", m_strFindDevicePattern,
                                                         std::wstring())) {
    LOG(ERROR) << "not found dfu usb device, order is [dfu-util.exe -l], find pattern is ["
               << Ansi(m_strFindDevicePattern) << "]!";
    return false;
  }
  return true;
}

int DfuUsbApp::GetDeviceInfo(const std::wstring& order, const std::wstring& itemMarker,
                             std::vector<std::wstring>& items) {
  return m_useConsoleProcess.GetDeviceInfo(order, itemMarker, m_strFindDevicePattern, items);
}

// Clearing m_bStop keeps a stop from an earlier run from aborting this one. The start button is
// reset whether burning succeeded or failed.
bool DfuUsbApp::DfuUsbTypeStartBurning() {
  m_bStop = false;
  const bool burned = StartBurning();
  if (burned) {
    WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuBurnDone));
  } else {
    LOG(ERROR) << "StartBurning error!";
  }
  ResetStartButtonStatus();
  return burned;
}

// Partitioning, boot stages included, runs first, then the flash images, then the reset. The flow
// stops at the first failure.
bool DfuUsbApp::StartBurning() {
  const std::string prefix = Prefix("StartBurning");
  if (!SetSubregion()) {
    LOG(ERROR) << prefix << "SetSubregion error!";
    return false;
  }
  if (!BurningFlash()) {
    LOG(ERROR) << prefix << "BurningFlash error!";
    return false;
  }
  if (!Reset()) {
    LOG(ERROR) << prefix << "Reset error!";
    return false;
  }
  return true;
}

// ResolveProtocol must succeed before anything is sent. The two boot stages go next, then the
// SERPOPTION partition steps. UpdateSubinfo then reads the partition layout back, so the flash
// steps can address each image.
bool DfuUsbApp::SetSubregion() {
  const std::string prefix = Prefix("SetSubregion");
  if (!ResolveProtocol()) {
    LOG(ERROR) << prefix << "ResolveProtocol error !";
    WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuPartitionFailed));
    return false;
  }
  if (!BurningBoot()) {
    LOG(ERROR) << prefix << "BurningBoot error!";
    return false;
  }
  WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuPartitionStart));
  // A copy is passed, so m_iPartionIndex keeps its value across runs.
  int index = m_iPartionIndex;
  if (!BurningSingleItemOption(L"SERPOPTION", kItemPrefix, index)) {
    LOG(ERROR) << prefix << "BurningSingleItemOption error !";
    WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuPartitionFailed));
    return false;
  }
  if (!UpdateSubinfo()) {
    LOG(ERROR) << prefix << "UpdateSubinfo error!";
    WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuPartitionFailed));
    return false;
  }
  WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuPartitionDone));
  return true;
}

// Both stage entries must exist. The stop flag is checked after a stage's steps are gathered and
// before they run, so a stop never interrupts a stage midway.
bool DfuUsbApp::BurningBoot() {
  for (int stage = 1; stage <= 2; ++stage) {
    const std::wstring key = ItemKey(stage);
    if (m_mapItemInfo.find(key) == m_mapItemInfo.end()) {
      LOG(ERROR) << "boot" << stage << " nothing is to be burned!";
      return false;
    }
    std::vector<TProtocolInfo> steps;
    GetOperStepsByOptionAndItemprefix(L"BOOTOPTION", key, steps);
    if (m_bStop) {
      LOG(INFO) << Prefix("BurningBoot") << "warning, stop burning !";
      return false;
    }
    const std::wstring name = ItemDisplayName(stage);
    WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuItemStart, {name}));
    if (!BurningItem(steps, std::wstring())) {
      WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuItemFailed, {name}));
      LOG(ERROR) << "BurningItem error, item is " << Ansi(key) << " !";
      return false;
    }
    WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuItemDone, {name}));
  }
  return true;
}

bool DfuUsbApp::GetSubregionInfo(std::map<std::wstring, std::wstring>& subinfo) {
  // Cleared first, so the map holds only what this read returns.
  subinfo.clear();
  if (m_useConsoleProcess.GetFlashItemSubinfo(m_strCurrentOperDevPathNum, m_strFindDevicePattern,
                                              subinfo) <= 0) {
    LOG(ERROR) << Prefix("GetSubregionInfo") << "GetFlashItemSubinfo error, no found subinfo!";
    return false;
  }
  return true;
}

// For each item whose display name appears as a partition in the device's info, word 1 of its
// mapping entry becomes that partition's value. For example, words[1] = N with subinfo[N] = "5"
// makes m_mapItemInfo["IMGMAPPINGITEM3"][1] = "5" for item 3. Items without a match keep their
// entry as it was.
bool DfuUsbApp::UpdateSubinfo() {
  const std::string prefix = Prefix("UpdateSubinfo");
  std::map<std::wstring, std::wstring> subinfo;
  if (!GetSubregionInfo(subinfo)) {
    LOG(ERROR) << prefix << "GetSubregionInfo error, no found subinfo!";
    return false;
  }
  if (m_mapReplaceWord.empty()) {
    LOG(ERROR) << prefix << "m_mapReplaceWord is empty, not found replace word!";
    return false;
  }
  if (m_mapItemInfo.empty()) {
    LOG(ERROR) << prefix << "m_mapItemInfo is empty, not found mapping item info!";
    return false;
  }
  for (const auto& [item, words] : m_mapReplaceWord) {
    if (words.size() < 2) continue;
    const auto partition = subinfo.find(words[1]);
    if (partition == subinfo.end()) continue;
    const auto entry = m_mapItemInfo.find(ItemKey(item));
    if (entry == m_mapItemInfo.end()) continue;
    // Word 1 is the alternate setting that "#ITEMINDEX" expands to.
    if (entry->second.size() < 2) entry->second.resize(2);
    entry->second[1] = partition->second;
  }
  const auto identity = subinfo.find(m_strWifiBtName);
  // The identity value is taken only when a name is set and the device reports it.
  if (!m_strWifiBtName.empty() && identity != subinfo.end()) m_strWifiBtNumber = identity->second;
  return true;
}

bool DfuUsbApp::BurningFlash() {
  // The boot entries are required here even though SetSubregion has already burned them.
  if (m_mapItemInfo.find(ItemKey(1)) == m_mapItemInfo.end()) {
    LOG(ERROR) << "no found boot1";
    return false;
  }
  if (m_mapItemInfo.find(ItemKey(2)) == m_mapItemInfo.end()) {
    LOG(ERROR) << "no found boot2";
    return false;
  }
  if (m_mapReplaceWord.empty()) {
    LOG(ERROR) << "m_mapReplaceWord is empty !";
    return false;
  }
  // The first two host entries are the boot stages, already loaded.
  auto host = m_mapReplaceWord.begin();
  for (int skipped = 0; skipped < 2 && host != m_mapReplaceWord.end(); ++skipped) ++host;
  for (; host != m_mapReplaceWord.end(); ++host) {
    const int item = host->first;
    // The stop flag is checked once per image, so a stop takes effect between images rather than
    // during one.
    if (m_bStop) {
      LOG(INFO) << Prefix("BurningFlash") << "warning, stop burning !";
      return false;
    }
    const std::wstring key = ItemKey(item);
    const auto entry = m_mapItemInfo.find(key);
    if (entry == m_mapItemInfo.end()) {
      LOG(ERROR) << "in m_mapItemInfo, not found key::[" << Ansi(key) << "]!";
      return false;
    }
    std::vector<TProtocolInfo> steps;
    GetOperStepsByOptionAndItemprefix(L"FLASHDOWNLOADOPTION", key, steps);
    const std::wstring name = ItemDisplayName(item);
    WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuItemStart, {name}));
    // Word 0 of the entry is the image file; an empty entry gives an empty path. Its size and MD5
    // are passed with the steps.
    m_strItemFile = entry->second.empty() ? std::wstring() : entry->second[0];
    const uint32_t size = static_cast<uint32_t>(Zemora::path::file_size(m_strItemFile));
    const std::wstring md5 = CalFileMd5(m_strItemFile);
    if (!FlashBurningItemOper(steps, md5, size)) {
      WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuItemFailed, {name}));
      LOG(ERROR) << "BurningItem error, flash item is " << Ansi(key) << " !";
      return false;
    }
    WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuItemDone, {name}));
  }
  return true;
}

bool DfuUsbApp::Reset() {
  int index = -1;
  // Reset uses the RESET item prefix and starts from index -1. Only a failure is reported to the
  // operator.
  if (!BurningSingleItemOption(L"RESETOPTION", L"RESET", index)) {
    LOG(ERROR) << Prefix("Reset") << "BurningSingleItemOption error !";
    WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuResetFailed));
    return false;
  }
  return true;
}

// Shared by erase, identity reads and writes, and flash dumps. It clears the stop flag and redoes
// the whole partition step, boot stages included, before running the option section. The success
// text is left to each caller. When partitioning fails, startText is never shown.
bool DfuUsbApp::RunOptionOperation(const std::string& prefix, const std::wstring& option,
                                   const std::wstring& itemPrefix,
                                   const Zemora::Message& startText,
                                   const Zemora::Message& failedText) {
  m_bStop = false;
  if (!SetSubregion()) {
    LOG(ERROR) << prefix << "SetSubregion error !";
    return false;
  }
  WriteOperLog(startText);
  int index = -1;
  if (!FullOptionOperation(option, itemPrefix, index)) {
    WriteOperLog(failedText);
    LOG(ERROR) << prefix << "FullOptionOperation error !";
    return false;
  }
  return true;
}

bool DfuUsbApp::EraseFlash() {
  if (!RunOptionOperation(Prefix("EraseFlash"), L"ERASUREOPTION", L"ERASURE",
                          Zemora::MakeMessage(Zemora::MessageId::DfuEraseStart),
                          Zemora::MakeMessage(Zemora::MessageId::DfuEraseFailed))) {
    return false;
  }
  WriteOperLog(Zemora::MakeMessage(Zemora::MessageId::DfuEraseDone));
  return true;
}
