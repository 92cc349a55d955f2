// DfuUsbApp: construction, settings, stop and terminate requests, digest members.
#include "usb/DfuUsbApp.h"

#include <glog/logging.h>

#include <utility>

#include "dfu_text.h"
#include "usb/DevicePath.h"

DfuUsbApp::DfuUsbApp() { Init(); }

// Unlike SetIniFile, this does not read the runtime settings, so the timings stay at their current
// values until SetIniFile or GetRuntimeParam runs.
DfuUsbApp::DfuUsbApp(const std::wstring& iniFile, const ReplaceWordMap& replaceWord)
    : m_strIniFile(iniFile), m_mapReplaceWord(replaceWord) {
  Init();
}

// Passes the callback and the current timings to the console runner; it is called only from the
// constructors.
void DfuUsbApp::Init() {
  m_useConsoleProcess.SetOperStatusCallbackFunc(m_operStatusCallback);
  m_useConsoleProcess.SetPipeSpyUponTimes(m_iPipeSpyUponTimes);
  m_useConsoleProcess.SetPipeSpyUponBetweenTime(m_iPipeSpyUponBetweenTime);
  m_useConsoleProcess.SetGetDevInfoBetweenTime(m_iGetDevInfoBetweenTime);
}

// Ends any utility process that is still running, so that it does not outlive the engine.
DfuUsbApp::~DfuUsbApp() { m_useConsoleProcess.TerminateProcess(); }

void DfuUsbApp::SetOperStatusCallbackFunc(const OperStatusCallbackFunc& callback) {
  m_operStatusCallback = callback;
  // Also passed on, because the runner holds its own copy from Init.
  m_useConsoleProcess.SetOperStatusCallbackFunc(callback);
}

void DfuUsbApp::SetResetStartButtonStatus(const ResetStartButtonStatusFunc& callback) {
  m_resetStartButtonStatus = callback;
}

void DfuUsbApp::SetIniFile(std::wstring iniFile) {
  m_strIniFile = std::move(iniFile);
  // The new script's runtime settings are read at once and pushed to the console runner.
  GetRuntimeParam();
}

void DfuUsbApp::SetReplaceWord(ReplaceWordMap replaceWord) {
  m_mapReplaceWord = std::move(replaceWord);
}

bool DfuUsbApp::SetCurrentOperDevPathNum(std::wstring devPath) {
  // An empty path is accepted, which clears a previous refusal; the steps then get no "-p"
  // argument.
  const std::string problem = devPath.empty() ? std::string() : dfu_device::PathProblem(devPath);
  m_bDevPathRefused = !problem.empty();
  if (m_bDevPathRefused) {
    LOG(ERROR) << dfu_text::Prefix("SetCurrentOperDevPathNum") << problem << ", refused!";
    // The path is cleared on refusal as well, so #PATHNUM and #DEVNUM cannot expand to the refused
    // value.
    m_strCurrentOperDevPathNum.clear();
    return false;
  }
  m_strCurrentOperDevPathNum = std::move(devPath);
  return true;
}

void DfuUsbApp::SetWifimacAndBtsn(const std::wstring& wifimac, const std::wstring& btsn) {
  m_strWifimac = wifimac;
  m_strBtsn = btsn;
}

void DfuUsbApp::SetDevStatus(const DFU_STATUS& status) { m_devStatus = status; }

// This only raises the flag; ResolveProtocol checks it between items.
void DfuUsbApp::Close() { m_bStop = true; }

void DfuUsbApp::ExitProcess() { m_useConsoleProcess.TerminateProcess(); }

void DfuUsbApp::CalBufferMd5(const unsigned char* data, size_t length,
                             char (&md5Text)[file_digest::kMd5TextSize]) {
  file_digest::CalBufferMd5(data, length, md5Text);
}

bool DfuUsbApp::ReadFileContext(const std::wstring& path,
                                std::unique_ptr<unsigned char[]>& content, uint32_t& length) {
  return file_digest::ReadFileContext(path, content, length);
}

bool DfuUsbApp::ReadFileSomeSizeContext(const std::wstring& path,
                                        std::unique_ptr<unsigned char[]>& content,
                                        const uint32_t& wantSize) {
  return file_digest::ReadFileSomeSizeContext(path, content, wantSize);
}

std::wstring DfuUsbApp::CalFileMd5(const std::wstring& path) {
  return file_digest::CalFileMd5(path);
}

std::wstring DfuUsbApp::CalFileSomeSizeMd5(const std::wstring& path, const uint32_t& size) {
  return file_digest::CalFileSomeSizeMd5(path, size);
}
