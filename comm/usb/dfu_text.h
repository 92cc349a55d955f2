#pragma once
// Small text helpers shared by the DFU engine's operation sources.
#include <string>

#include "zemora/code_page.h"

namespace dfu_text {

inline std::string Ansi(const std::wstring& text) { return Zemora::Unicode_to_ANSI(text); }

// "in function[DfuUsbApp::name], ": the start of the engine's log lines that name their operation.
inline std::string Prefix(const char* function) {
  return std::string("in function[DfuUsbApp::") + function + "], ";
}

// True when the text stays one argument once it is put into a command line: the command-line
// splitter cuts at blanks and takes quotes as grouping, so a value holding either could add
// arguments of its own to the utility's command.
inline bool IsOneArgument(const std::wstring& text) {
  for (wchar_t c : text) {
    if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'"' || c == L'\0') return false;
  }
  return true;
}

}  // namespace dfu_text
