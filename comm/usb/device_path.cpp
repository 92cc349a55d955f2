/*
 * Checks a device path before it enters a utility's command line. It returns an empty string when
 * the path is acceptable, otherwise a message naming the first problem found.
 */
#include "usb/DevicePath.h"

#include "dfu_text.h"

namespace dfu_device {

std::string PathProblem(const std::wstring& path) {
  if (path.empty()) return "the device path is empty";
  if (path.size() > kPathMax)
    return "the device path is longer than " + std::to_string(kPathMax) + " characters";
  if (!dfu_text::IsOneArgument(path) || path.find_first_of(L"/\\") != std::wstring::npos ||
      path.find(L"..") != std::wstring::npos) {
    return "the device path \"" + dfu_text::Ansi(path) +
           "\" must not hold a blank, a quote, a path separator or \"..\"";
  }
  return {};
}

}  // namespace dfu_device
