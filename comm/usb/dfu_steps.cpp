// DfuUsbApp: running step lists (attempts, read-back digest commands, section wrappers).
#include <glog/logging.h>

#include "usb/DfuUsbApp.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace {

const std::wstring kCalDownloadFileMd5 = L"#CALDOWNLOADFILEMD5";
const std::wstring kCalReadFileMd5 = L"#CALREADFILEMD5";
const std::wstring kCompareMd5 = L"#COMPAREMD5";

std::string Ansi(const std::wstring& text) { return Zemora::Unicode_to_ANSI(text); }

std::string StepDescription(const TProtocolInfo& step) {
  return "order is [" + Ansi(step.wstrOrder) + "], OkPattern is [" + Ansi(step.wstrOkPattern) +
         "], ErrorPattern is [" + Ansi(step.wstrErrorPattern) + "]!";
}

// Two digests match only when both could be computed: a missing digest never proves a read-back.
bool DigestsMatch(const std::wstring& a, const std::wstring& b) { return !a.empty() && a == b; }

}  // namespace

// Runs one step's command up to tryTimes times and stops at the first success. A try count below 1
// counts as success without running anything; runner only names the caller in logs.
bool DfuUsbApp::RunOrdinaryStep(const TProtocolInfo& step, const char* runner) {
  if (step.tryTimes < 1) return true;
  // Every step addresses the device: none runs for a refused path (nor for the device the
  // utility would pick without one).
  if (m_bDevPathRefused) {
    LOG(ERROR) << "in function[DfuUsbApp::" << runner << "], the device path was refused, step "
               << StepDescription(step) << " not run!";
    return false;
  }
  for (int attempt = 1; attempt <= step.tryTimes; ++attempt) {
    // Each attempt runs synchronously and is judged by the step's ok and error patterns.
    if (m_useConsoleProcess.ExexcuteProcessNoNamePipeSync(step.wstrOrder, step.wstrOkPattern,
                                                          step.wstrErrorPattern)) {
      LOG(INFO) << "[OK STEP]:: m_useConsoleProcess.ExexcuteProcessNoNamePipeSync OK, "
                << StepDescription(step);
      return true;
    }
    LOG(ERROR) << "[ERROR STEP]:: m_useConsoleProcess.ExexcuteProcessNoNamePipeSync error, "
               << StepDescription(step);
  }
  LOG(ERROR) << "in function[DfuUsbApp::" << runner << "], try times [" << step.tryTimes
             << "] error !";
  return false;
}

// Runs a step list for one item. The two calculation markers are skipped here because the digests
// are worked out at the compare marker itself.
bool DfuUsbApp::BurningItem(const std::vector<TProtocolInfo>& steps, const std::wstring& itemKey) {
  for (const TProtocolInfo& step : steps) {
    if (step.wstrOrder == kCalDownloadFileMd5 || step.wstrOrder == kCalReadFileMd5) continue;
    if (step.wstrOrder != kCompareMd5) {
      if (!RunOrdinaryStep(step, "BurningItem")) return false;
      continue;
    }
    // With the digest check off, a compare marker is passed over.
    if (!m_bIsMd5Check) continue;

    std::wstring referenceFile;
    uint32_t size = 0;
    // These two keys compare against the member files and hash only the first 6 bytes of the
    // upload file.
    if (itemKey == L"IMGWIFIMAC") {
      referenceFile = m_strItemFileWifimacName;
      size = 6;
    } else if (itemKey == L"IMGBTSN") {
      referenceFile = m_strItemFileBtsnName;
      size = 6;
    } else {
      const auto item = m_mapItemInfo.find(itemKey);
      // Any other item needs a download file from the item map; its full size decides how much of
      // the upload file is hashed.
      if (item == m_mapItemInfo.end() || item->second.empty() || item->second[0].empty()) {
        LOG(ERROR) << "in function[DfuUsbApp::BurningItem], item [" << Ansi(itemKey)
                   << "] has no download file to compare with, upload file is "
                   << Ansi(m_strUploadFile) << "!";
        return false;
      }
      referenceFile = item->second[0];
      size = static_cast<uint32_t>(Zemora::path::file_size(referenceFile));
    }
    const std::wstring referenceMd5 = CalFileMd5(referenceFile);
    // m_strUploadFile was set from the fifth field while the list was parsed, so it names the
    // read-back file. If the upload file is shorter than size, its digest is empty and the compare
    // fails.
    const std::wstring uploadMd5 = CalFileSomeSizeMd5(m_strUploadFile, size);
    if (!DigestsMatch(referenceMd5, uploadMd5)) {
      LOG(ERROR) << "in function[DfuUsbApp::BurningItem], download file is " << Ansi(referenceFile)
                 << ", it md5 is " << Ansi(referenceMd5) << ", upload file is "
                 << Ansi(m_strUploadFile) << ", it md5 is " << Ansi(uploadMd5) << "!";
      return false;
    }
  }
  return true;
}

// The caller supplies the download digest and the byte count. The upload digest is taken where the
// read-back marker stands, so that marker must come after the read-back command and before the
// compare marker; otherwise the compare sees an empty digest and fails.
bool DfuUsbApp::FlashBurningItemOper(const std::vector<TProtocolInfo>& steps,
                                     const std::wstring& downloadMd5, const uint32_t& size) {
  std::wstring uploadMd5;
  for (const TProtocolInfo& step : steps) {
    if (step.wstrOrder == kCalDownloadFileMd5) continue;
    if (step.wstrOrder == kCalReadFileMd5) {
      if (m_bIsMd5Check) uploadMd5 = CalFileSomeSizeMd5(m_strUploadFile, size);
      continue;
    }
    if (step.wstrOrder == kCompareMd5) {
      if (m_bIsMd5Check && !DigestsMatch(downloadMd5, uploadMd5)) {
        LOG(ERROR) << "compare two MD5 error, downloadfile [" << Ansi(m_strItemFile) << "] MD5 is ["
                   << Ansi(downloadMd5) << "], uploadfile [" << Ansi(m_strUploadFile)
                   << "] MD5 is [" << Ansi(uploadMd5) << "]!";
        return false;
      }
      continue;
    }
    // Without the digest check the read-back itself falls away.
    if (!m_bIsMd5Check && step.wstrOrder.find(L"-U") != std::wstring::npos &&
        step.wstrOrder.find(L"-Z") != std::wstring::npos) {
      continue;
    }
    if (!RunOrdinaryStep(step, "FlashBurningItemOper")) return false;
  }
  return true;
}

bool DfuUsbApp::BurningSingleItemOption(const std::wstring& option, const std::wstring& itemPrefix,
                                        int& index) {
  // An index of -1 means no suffix; prefix "IMG" with index 2 gives "IMG2". The key serves both as
  // the step prefix and as the item-map key for the digest compare.
  const std::wstring key = index == -1 ? itemPrefix : itemPrefix + std::to_wstring(index);
  std::vector<TProtocolInfo> steps;
  GetOperStepsByOptionAndItemprefix(option, key, steps);
  if (!BurningItem(steps, key)) {
    LOG(ERROR) << "in function[DfuUsbApp::BurningSingleItemOption], "
               << "in function BurningSingleItemOption,  BurningItem error, option is "
               << Ansi(option) << ", Itemprefix is " << Ansi(itemPrefix) << ", tmpMapKey is "
               << Ansi(key) << " !";
    return false;
  }
  return true;
}

bool DfuUsbApp::FullOptionOperation(const std::wstring& option, const std::wstring& itemPrefix,
                                    int& index) {
  if (!BurningSingleItemOption(option, itemPrefix, index)) {
    LOG(ERROR) << "in function[DfuUsbApp::FullOptionOperation], BurningSingleItemOption error !";
    return false;
  }
  return true;
}
