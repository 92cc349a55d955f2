#pragma once
// The one check of a DFU device path ("1-1.4" as the utility lists it) before it enters the
// engine: the path goes into the utility's command lines ("-p PATH", split at blanks) and names
// the identity files in the Logs folder, so a path holding a blank, a quote, a path separator or
// ".." could add arguments of its own or reach another folder.
#include <cstddef>
#include <string>

#include "zemora/export.h"

namespace dfu_device {

// Longest device path: the partition listing's command line holds at most 127 characters.
constexpr std::size_t kPathMax = 100;

// What is wrong with the path, empty when nothing is (an empty path is wrong too).
ZEM_EXPORT std::string PathProblem(const std::wstring& path);

}  // namespace dfu_device
