// DfuUsbApp: identity values (Wi-Fi MAC address, Bluetooth serial), flash dumps, and the full
// burn that writes both identity values.
#include <glog/logging.h>

#include <cstdio>
#include <memory>

#include "base_folder.h"
#include "dfu_text.h"
#include "usb/DfuUsbApp.h"
#include "zemora/hex.h"
#include "zemora/path.h"

using dfu_text::Ansi;
using dfu_text::Prefix;

namespace {

// The identity byte buffer holds 128 bytes: two digits each.
constexpr size_t kIdentityBytesMax = 128;
// 256 digits make 128 bytes. HexStrToBinSerialToFile refuses longer texts, so the converted bytes
// always fit its 128-byte buffer.
constexpr size_t kIdentityDigitsMax = 2 * kIdentityBytesMax;
// Length of an identity value read back from the device.
constexpr uint32_t kIdentityLength = 6;

// This lets the unique_ptr close the file on every early return. The success path releases the
// file and closes it itself, so the close result can be checked.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The identity file's name is built from the device path; a name that is not one plain file name
// could put the file outside the Logs folder or add arguments to the utility's command.
bool IsPlainFileName(const std::wstring& name) {
  // Empty names are refused along with separators, "..", blanks and quotes.
  return !name.empty() && name.find_first_of(L"/\\") == std::wstring::npos &&
         name.find(L"..") == std::wstring::npos && dfu_text::IsOneArgument(name);
}

// Functions, script sections, item prefix and operator texts of one identity value.
struct IdentityTexts {
  const char* writeFunction;
  const char* readFunction;
  const wchar_t* writeSection;
  const wchar_t* readSection;
  const wchar_t* itemPrefix;
  const wchar_t* writeStart;
  const wchar_t* writeFailed;
  const wchar_t* writeDone;
  const wchar_t* readStart;
  const wchar_t* readFailed;
  const wchar_t* readDone;
};

const IdentityTexts kWifimacTexts{"BurningWifimac",
                                  "ReadWifimac",
                                  L"WIFIMACWRITEOPTION",
                                  L"WIFIMACREADOPTION",
                                  L"IMGWIFIMAC",
                                  L"开始执行WIFIMAC写入操作",
                                  L"WIFIMAC写入失败",
                                  L"WIFIMAC写入成功",
                                  L"开始执行WIFIMAC读取操作",
                                  L"WIFIMAC读取失败",
                                  L"WIFIMAC读取成功"};

const IdentityTexts kBtsnTexts{"BurningBtsn",
                               "ReadBtsn",
                               L"BTSNWRITEOPTION",
                               L"BTSNREADOPTION",
                               L"IMGBTSN",
                               L"开始执行BTSN写入操作",
                               L"BTSN写入失败",
                               L"BTSN写入成功",
                               L"开始执行BTSN读取操作",
                               L"BTSN读取失败",
                               L"BTSN读取成功"};

}  // namespace

// The file must stay a single command-line argument. It is then stored in the member for the
// chosen value and sent with the write section and item prefix. The done text is written only once
// the reset after it has also succeeded.
bool DfuUsbApp::WriteIdentity(bool wifimac, std::wstring& itemFile) {
  const IdentityTexts& texts = wifimac ? kWifimacTexts : kBtsnTexts;
  const std::string prefix = Prefix(texts.writeFunction);
  // The file goes into the utility's command line and must stay one argument there.
  if (!dfu_text::IsOneArgument(itemFile)) {
    LOG(ERROR) << prefix << "item file [" << Ansi(itemFile)
               << "] holds a blank or a quote, refused!";
    return false;
  }
  (wifimac ? m_strItemFileWifimacName : m_strItemFileBtsnName) = itemFile;
  if (!RunOptionOperation(prefix, texts.writeSection, texts.itemPrefix, texts.writeStart,
                          texts.writeFailed)) {
    return false;
  }
  if (!Reset()) {
    LOG(ERROR) << prefix << "Reset error!";
    return false;
  }
  WriteOperLog(texts.writeDone);
  return true;
}

// After the read section runs, m_strUploadFile must hold exactly kIdentityLength bytes. Its 6
// bytes become 12 hex characters in value.
bool DfuUsbApp::ReadIdentity(bool wifimac, std::wstring& value) {
  const IdentityTexts& texts = wifimac ? kWifimacTexts : kBtsnTexts;
  const std::string prefix = Prefix(texts.readFunction);
  if (!RunOptionOperation(prefix, texts.readSection, texts.itemPrefix, texts.readStart,
                          texts.readFailed)) {
    return false;
  }
  // The utility's read went through; the value is judged below.
  WriteOperLog(texts.readDone);
  std::unique_ptr<unsigned char[]> content;
  uint32_t length = 0;
  // A failed file read or a wrong length writes the failed text. Otherwise the read-done text
  // written above would be the operator's last word.
  if (!ReadFileContext(m_strUploadFile, content, length)) {
    LOG(ERROR) << prefix << "ReadFileContext error, m_strUploadFile is [" << Ansi(m_strUploadFile)
               << "]!";
    // The last word the operator sees must not be the success of the read step.
    WriteOperLog(texts.readFailed);
    return false;
  }
  if (length != kIdentityLength) {
    LOG(ERROR) << prefix << "dwFileLen is " << length << ", length is not 6 !";
    WriteOperLog(texts.readFailed);
    return false;
  }
  // The buffer holds exactly 12 characters with no terminator. The string is built with an
  // explicit length, so none is needed.
  char hex[2 * kIdentityLength];
  Zemora::BinWithHexSwitch::BinToHex(reinterpret_cast<const char*>(content.get()),
                                     static_cast<int>(kIdentityLength), hex);
  value = Zemora::ANSI_to_Unicode(std::string(hex, sizeof hex));
  // value is already set here, so after a failed reset the caller still holds the read value, even
  // though false is returned.
  if (!Reset()) {
    LOG(ERROR) << prefix << "Reset error!";
    return false;
  }
  return true;
}

bool DfuUsbApp::BurningWifimac(std::wstring& itemFile) { return WriteIdentity(true, itemFile); }
bool DfuUsbApp::ReadWifimac(std::wstring& wifimac) { return ReadIdentity(true, wifimac); }
bool DfuUsbApp::BurningBtsn(std::wstring& itemFile) { return WriteIdentity(false, itemFile); }
bool DfuUsbApp::ReadBtsn(std::wstring& btsn) { return ReadIdentity(false, btsn); }

// All three texts must be single arguments before any is stored. The operation runs only when all
// three pass, and the device is reset after a successful dump.
bool DfuUsbApp::ReadFlashDump(const std::wstring& address, const std::wstring& length,
                              const std::wstring& dumpFile) {
  const std::string prefix = Prefix("ReadFlashDump");
  // Each text becomes part of the utility's command line and must stay one argument there.
  for (const std::wstring* text : {&address, &length, &dumpFile}) {
    if (!dfu_text::IsOneArgument(*text)) {
      LOG(ERROR) << prefix << "argument [" << Ansi(*text)
                 << "] holds a blank or a quote, refused!";
      return false;
    }
  }
  m_strFlashAddress = address;
  m_strFlashLength = length;
  m_strFlashDumpFile = dumpFile;
  if (!RunOptionOperation(prefix, L"FLASHDUMPOPTION", L"FLASHDUMP", L"开始执行flashdump读取操作",
                          L"flashdump读取失败")) {
    return false;
  }
  WriteOperLog(L"flashdump读取成功");
  if (!Reset()) {
    LOG(ERROR) << prefix << "Reset error!";
    return false;
  }
  return true;
}

// Writes both identity files to the Logs folder and partitions the device. Then it runs both
// identity write sections, burns the flash images and resets. The status becomes DFU_STATUS_BURNED
// only when every step succeeds.
bool DfuUsbApp::FullDfuUsbTypeStartBurning() {
  const std::string prefix = Prefix("FullDfuUsbTypeStartBurning");
  // The flag stays false on any failure before both identity writes; it turns true only after both
  // succeed.
  m_bIdentityMayBeSent = false;
  // The file name is built from the device path, for example "1-2" gives "1-2_Wifimac.dat".
  // IsPlainFileName refuses a path that would make it anything but one file name.
  const std::wstring wifimacName = m_strCurrentOperDevPathNum + L"_Wifimac.dat";
  if (!HexStrToBinSerialToFile(m_strWifimac, wifimacName, m_strItemFileWifimacName)) {
    LOG(ERROR) << prefix << "HexStrToBinSerialToFile error, m_strWifimac is ["
               << Ansi(m_strWifimac) << "], strFileName is [" << Ansi(wifimacName) << "] !";
    return false;
  }
  const std::wstring btsnName = m_strCurrentOperDevPathNum + L"_Btsn.dat";
  if (!HexStrToBinSerialToFile(m_strBtsn, btsnName, m_strItemFileBtsnName)) {
    LOG(ERROR) << prefix << "HexStrToBinSerialToFile error, m_strBtsn is [" << Ansi(m_strBtsn)
               << "], strFileName is [" << Ansi(btsnName) << "] !";
    return false;
  }
  if (!SetSubregion()) {
    LOG(ERROR) << prefix << "SetSubregion error!";
    return false;
  }
  // Both write sections receive the same variable, so the second starts from whatever value the
  // first leaves in it.
  int index = -1;
  if (!FullOptionOperation(L"WIFIMACWRITEOPTION", L"IMGWIFIMAC", index)) {
    LOG(ERROR) << prefix << "FullOptionOperation WIFIMACWRITEOPTION error !";
    return false;
  }
  if (!FullOptionOperation(L"BTSNWRITEOPTION", L"IMGBTSN", index)) {
    LOG(ERROR) << prefix << "FullOptionOperation BTSNWRITEOPTION error !";
    return false;
  }
  m_bIdentityMayBeSent = true;
  if (!BurningFlash()) {
    LOG(ERROR) << prefix << "BurningFlash error!";
    return false;
  }
  if (!Reset()) {
    LOG(ERROR) << prefix << "Reset error!";
    return false;
  }
  m_devStatus = DFU_STATUS_BURNED;
  return true;
}

// The name and the hex text are checked in turn: plain name, not empty, at most 256 digits, even
// count, all hex. For example, 12 digits pass every length check. The digits are then upper-cased,
// narrowed, converted to bytes and written to Logs/<fileName>.
bool DfuUsbApp::HexStrToBinSerialToFile(const std::wstring& hexText, const std::wstring& fileName,
                                        std::wstring& filePath) {
  const std::string prefix = Prefix("HexStrToBinSerialToFile");
  if (!IsPlainFileName(fileName)) {
    LOG(ERROR) << prefix << "file name [" << Ansi(fileName)
               << "] is refused: it must be one file name inside the Logs folder, without a "
                  "path separator, \"..\", a blank or a quote!";
    return false;
  }
  if (hexText.empty()) {
    LOG(ERROR) << prefix << "hex text is empty, refused!";
    return false;
  }
  if (hexText.size() > kIdentityDigitsMax) {
    LOG(ERROR) << prefix << "hex text has " << hexText.size() << " characters, more than "
               << kIdentityDigitsMax << ", refused!";
    return false;
  }
  if (hexText.size() % 2 != 0) {
    LOG(ERROR) << prefix << "hex text [" << Ansi(hexText)
               << "] has an odd number of characters, refused!";
    return false;
  }
  const int digits = static_cast<int>(hexText.size());
  if (!Zemora::BinWithHexSwitch::StrIsHexStr(hexText.c_str(), digits)) {
    LOG(ERROR) << prefix << "hex text [" << Ansi(hexText)
               << "] holds a character that is not hexadecimal, refused!";
    return false;
  }
  // The same length as the input, because the conversion writes exactly digits characters.
  std::wstring upper(hexText.size(), L'\0');
  Zemora::BinWithHexSwitch::LowerHexStrToUpperHexStr(hexText.c_str(), digits, upper.data());
  const std::string ansi = Ansi(upper);
  char bytes[kIdentityBytesMax];
  const int count = Zemora::BinWithHexSwitch::HexToBin(ansi.data(), static_cast<int>(ansi.size()),
                                                       bytes);

  // SubFolder creates Logs when it is missing and ends with a separator, so the name is appended
  // directly.
  const std::wstring path = dfu_folder::SubFolder(L"Logs") + fileName;
  std::unique_ptr<std::FILE, FileCloser> file(
      std::fopen(Zemora::path::to_native(path).c_str(), "wb"));
  if (!file) {
    LOG(ERROR) << prefix << "open file [" << Ansi(path) << "] error !";
    return false;
  }
  // count comes from HexToBin and is how many bytes are written.
  const size_t written = std::fwrite(bytes, 1, static_cast<size_t>(count), file.get());
  // A short identity file would be burned as it stands, so a failed write or close is a failure.
  if (written != static_cast<size_t>(count) || std::fclose(file.release()) != 0) {
    LOG(ERROR) << prefix << "write file [" << Ansi(path) << "] error !";
    return false;
  }
  // filePath changes only on success; after any failure the caller's previous value remains.
  filePath = path;
  return true;
}
