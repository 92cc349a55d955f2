// Base folder of the DFU engine's files.
#include "base_folder.h"

#include <cstdlib>
#include <filesystem>

#include "zemora/path.h"

namespace dfu_folder {

std::wstring BaseFolder() {
  const char* root = std::getenv("CORVANE_ROOT");
  // An empty CORVANE_ROOT counts as unset. Trailing separators are stripped afterwards, but a
  // one-character path such as "/" is kept.
  std::wstring base = (root != nullptr && *root != '\0') ? Zemora::path::from_native(root)
                                                         : Zemora::path::appdir();
  while (base.size() > 1 && (base.back() == L'/' || base.back() == L'\\')) base.pop_back();
  return base;
}

std::wstring SubFolder(const std::wstring& name) {
  const std::wstring folder = BaseFolder() + L"/" + name;
  std::error_code ec;
  // A creation error lands in ec and is not checked, so the folder path is returned either way.
  std::filesystem::create_directories(std::filesystem::path(Zemora::path::to_native(folder)), ec);
  return folder + L"/";
}

}  // namespace dfu_folder
