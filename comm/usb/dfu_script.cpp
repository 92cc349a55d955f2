// DfuUsbApp: reading the operation script (settings, item map, step lists, placeholders).
#include <glog/logging.h>

#include <climits>
#include <cwctype>

#include "base_folder.h"
#include "usb/DfuUsbApp.h"
#include "zemora/code_page.h"
#include "zemora/ini.h"
#include "zemora/path.h"

namespace {

constexpr const wchar_t* kRuntimeSection = L"RUNTIMEPARAMOPTION";
constexpr const wchar_t* kItemSection = L"ITEMIMGMAPINGOPTION";
constexpr const wchar_t* kItemPrefix = L"IMGMAPPINGITEM";
const std::wstring kFieldSeparator = L"||==||";
const std::wstring kWordSeparator = L"|+|";

// Decimal text as the script's numbers are read: leading blanks, a sign, digits up to the first
// other character; no digits give 0, values beyond int are clamped.
int DecimalValue(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

// Reads the runtime settings section from m_strIniFile into the members. Each setting starts from
// a local default that is handed to the ini reader, so the local, not the member, is what gets
// adopted.
void DfuUsbApp::GetRuntimeParam() {
  Zemora::ini ini(m_strIniFile.c_str());

  int times = 2;
  ini.getInt(kRuntimeSection, L"PIPESPYUPONTIMES", times);
  // The timings are taken only when positive, so a zero or negative setting keeps the member's
  // current value.
  if (times > 0) m_iPipeSpyUponTimes = times;
  int betweenTime = 700;
  ini.getInt(kRuntimeSection, L"PIPESPYUPONBETWEENTIME", betweenTime);
  if (betweenTime > 0) m_iPipeSpyUponBetweenTime = betweenTime;
  int devInfoTime = 100;
  ini.getInt(kRuntimeSection, L"GETDEVINFOBETWEENTIME", devInfoTime);
  if (devInfoTime > 0) m_iGetDevInfoBetweenTime = devInfoTime;

  std::wstring pattern = L"Found DFU: [";
  ini.getString(kRuntimeSection, L"FINDDEVICEPATTERN", pattern);
  // An empty pattern is ignored and the previous search pattern stays in force.
  if (!pattern.empty()) m_strFindDevicePattern = pattern;

  bool md5Check = true;
  ini.getBool(kRuntimeSection, L"ISMD5CHECK", md5Check);
  // Always assigned, unlike the timings above; RunOrdinaryStep's callers read it to decide whether
  // digest markers and read-back commands take effect.
  m_bIsMd5Check = md5Check;

  int partitionIndex = 4;
  ini.getInt(kRuntimeSection, L"PARTIONINDEX", partitionIndex);
  m_iPartionIndex = partitionIndex;
  // A non-positive index is still stored and is only logged.
  if (m_iPartionIndex <= 0) {
    LOG(ERROR) << "in function[DfuUsbApp::GetRuntimeParam], "
               << "m_iPartionIndex error, m_iPartionIndex value is " << m_iPartionIndex;
  }

  std::wstring wifiBtName;
  ini.getString(kRuntimeSection, L"WIFIBTNAME", wifiBtName);
  m_strWifiBtName = wifiBtName;
  std::wstring wifiBtNumber;
  ini.getString(kRuntimeSection, L"WIFIBTNUMBER", wifiBtNumber);
  m_strWifiBtNumber = wifiBtNumber;

  // Pushed again because Init passed the values held at construction; without this the console
  // runner would keep the old timings.
  m_useConsoleProcess.SetPipeSpyUponTimes(m_iPipeSpyUponTimes);
  m_useConsoleProcess.SetPipeSpyUponBetweenTime(m_iPipeSpyUponBetweenTime);
  m_useConsoleProcess.SetGetDevInfoBetweenTime(m_iGetDevInfoBetweenTime);
}

// Rebuilds m_mapItemInfo from the item map section and must run before step lists are parsed,
// since the #ITEMINDEX and #ITEMFILENAME placeholders read from it. Returns false on a zero count
// or a stop request.
bool DfuUsbApp::ResolveProtocol() {
  // Cleared first so that items from an earlier script or an earlier run cannot linger into this
  // one.
  m_mapItemInfo.clear();
  Zemora::ini ini(m_strIniFile.c_str());
  int itemCount = 0;
  ini.getInt(kItemSection, L"IMGMAPPINGNUMS", itemCount);
  // Only zero is refused; a negative count runs no iteration and returns true with an empty map.
  if (itemCount == 0) {
    LOG(ERROR) << "get burning item num is 0!";
    return false;
  }
  for (int i = 1; i <= itemCount; ++i) {
    // m_bStop is set by Close(), and it is checked before each item, so a stop leaves the map
    // partly filled.
    if (m_bStop) {
      LOG(INFO) << "in function[DfuUsbApp::ResolveProtocol], warning, stop burning !";
      return false;
    }
    const std::wstring key = kItemPrefix + std::to_wstring(i);
    std::wstring line;
    ini.getString(kItemSection, key.c_str(), line);
    const std::vector<std::wstring> words = Zemora::StrSplit(line, kWordSeparator);

    std::vector<std::wstring> item;
    bool hostPathMissing = false;
    // Collection stops at the first empty word, so anything after a doubled separator is dropped.
    for (size_t w = 0; w < words.size() && !words[w].empty(); ++w) {
      if (w == 0 && words[w][0] == L'#') {
        // "#..." stands for the image path the host gave for this item.
        const auto host = m_mapReplaceWord.find(i);
        // An item whose number has no host entry is skipped without failing the whole map.
        if (host == m_mapReplaceWord.end()) {
          hostPathMissing = true;
          break;
        }
        // With entry "#IMG|+|3" for item 1 and host entry 1 holding "a.img" first, the item
        // becomes {"a.img", "3"} under IMGMAPPINGITEM1. Word 0 is the file and word 1 is the index
        // that the placeholders read.
        item.push_back(host->second.empty() ? std::wstring() : host->second[0]);
      } else {
        item.push_back(words[w]);
      }
    }
    if (!hostPathMissing && !item.empty()) m_mapItemInfo[key] = std::move(item);
  }
  return true;
}

// Reads <prefix>_NUMS, then lines <prefix>_STEP1 up to that count, and turns each line into a
// TProtocolInfo. Fields that are absent keep what a default TProtocolInfo holds.
void DfuUsbApp::GetOperStepsByOptionAndItemprefix(const std::wstring& option,
                                                  const std::wstring& itemPrefix,
                                                  std::vector<TProtocolInfo>& steps) {
  // Reset for each list so that a list without an upload field leaves no stale read-back file.
  m_strUploadFile.clear();
  Zemora::ini ini(m_strIniFile.c_str());
  int stepCount = 0;
  ini.getInt(option.c_str(), (itemPrefix + L"_NUMS").c_str(), stepCount);
  for (int k = 1; k <= stepCount; ++k) {
    std::wstring line;
    ini.getString(option.c_str(), (itemPrefix + L"_STEP" + std::to_wstring(k)).c_str(), line);
    const std::vector<std::wstring> fields = Zemora::StrSplit(line, kFieldSeparator);

    TProtocolInfo step;
    // Only the first six fields count. In order they are: log flag, command, error pattern, ok
    // pattern, upload file name and try count.
    for (size_t f = 0; f < fields.size() && f < 6; ++f) {
      std::wstring text;
      for (const std::wstring& word : Zemora::StrSplit(fields[f], kWordSeparator)) {
        if (word.empty()) continue;
        // Words are joined with nothing between them. "cmd|+|#PATHNUM|+|-D|+|#20|+|#ITEMFILENAME"
        // with path number 3 gives "cmd -p 3 -D " plus the item's file.
        text += word[0] == L'#' ? TransferredSpecialWord(word, itemPrefix) : word;
      }
      switch (f + 1) {
        case 1:
          step.bLogRecv = DecimalValue(text) != 0;
          break;
        case 2:
          step.wstrOrder = text;
          break;
        case 3:
          step.wstrErrorPattern = text;
          break;
        case 4:
          step.wstrOkPattern = text;
          break;
        case 5:
          // When several steps name an upload file, the last one wins; the name is appended to the
          // upload folder with no separator added here.
          if (!text.empty()) m_strUploadFile = GetUploadFlashItemDir() + text;
          break;
        case 6:
          step.tryTimes = DecimalValue(text);
          break;
      }
    }
    // Appended to the caller's vector, which is not cleared here.
    steps.push_back(step);
  }
}

// Maps a '#' word to its text by exact match. Unknown words, such as the digest markers, come back
// unchanged, and that is how the step runners still recognise them.
std::wstring DfuUsbApp::TransferredSpecialWord(const std::wstring& word,
                                               const std::wstring& itemPrefix) {
  using Expansion = std::wstring (*)(DfuUsbApp& app, const std::wstring& prefix);
  struct Placeholder {
    const wchar_t* word;
    Expansion expand;
  };
  // Word i of the item-map entry for the prefix; empty when there is none.
  static constexpr auto itemWord = [](DfuUsbApp& app, const std::wstring& prefix, size_t i) {
    const auto item = app.m_mapItemInfo.find(prefix);
    if (item == app.m_mapItemInfo.end() || item->second.size() <= i) return std::wstring();
    return item->second[i];
  };
  static const Placeholder kPlaceholders[] = {
      {L"#20", [](DfuUsbApp&, const std::wstring&) { return std::wstring(L" "); }},
      {L"#13", [](DfuUsbApp&, const std::wstring&) { return std::wstring(L"\r"); }},
      {L"#10", [](DfuUsbApp&, const std::wstring&) { return std::wstring(L"\n"); }},
      {L"#ITEMINDEX", [](DfuUsbApp& app, const std::wstring& p) { return itemWord(app, p, 1); }},
      {L"#ITEMFILENAME",
       [](DfuUsbApp& app, const std::wstring& p) {
         std::wstring file = itemWord(app, p, 0);
         // Also records the file's size for a later #ACTUALFILESIZE, so that word must be expanded
         // after #ITEMFILENAME or it shows the previous size.
         app.m_ullActualFileSize = file.empty() ? 0 : Zemora::path::file_size(file);
         return file;
       }},
      {L"#UPLOADDIR", [](DfuUsbApp& app, const std::wstring&) { return app.GetUploadFlashItemDir(); }},
      {L"#ACTUALFILESIZE",
       [](DfuUsbApp& app, const std::wstring&) { return std::to_wstring(app.m_ullActualFileSize); }},
      {L"#PATHNUM",
       [](DfuUsbApp& app, const std::wstring&) {
         // Yields a single blank when no path is set, so the words around it stay apart either
         // way.
         return app.m_strCurrentOperDevPathNum.empty()
                    ? std::wstring(L" ")
                    : L" -p " + app.m_strCurrentOperDevPathNum + L" ";
       }},
      {L"#DEVNUM", [](DfuUsbApp& app, const std::wstring&) { return app.m_strCurrentOperDevPathNum; }},
      {L"#FLASHADDRESS", [](DfuUsbApp& app, const std::wstring&) { return app.m_strFlashAddress; }},
      {L"#FLASHLENGTH", [](DfuUsbApp& app, const std::wstring&) { return app.m_strFlashLength; }},
      {L"#SELFLASHDUMPFILE",
       [](DfuUsbApp& app, const std::wstring&) { return app.m_strFlashDumpFile; }},
      {L"#ITEMFILEWIFIMACNAME",
       [](DfuUsbApp& app, const std::wstring&) { return app.m_strItemFileWifimacName; }},
      {L"#ITEMFILEBTSNNAME",
       [](DfuUsbApp& app, const std::wstring&) { return app.m_strItemFileBtsnName; }},
      {L"#WIFIBTINDEX", [](DfuUsbApp& app, const std::wstring&) { return app.m_strWifiBtNumber; }},
  };
  for (const Placeholder& placeholder : kPlaceholders) {
    if (word == placeholder.word) return placeholder.expand(*this, itemPrefix);
  }
  return word;
}

std::wstring DfuUsbApp::GetUploadFlashItemDir() { return dfu_folder::SubFolder(L"upload"); }
