#include "message_text.h"

#include <exception>

#include "zemora/code_page.h"

namespace uart_text {

std::wstring FitMessageBuffer(std::wstring text) {
  std::size_t keep = kMessageBufferChars - 1;
  if (text.size() <= keep) return text;
  // Where wchar_t is UTF-16, a character may take two units: never keep half of a pair.
  if constexpr (sizeof(wchar_t) == 2) {
    const wchar_t last = text[keep - 1];
    if (last >= 0xD800 && last <= 0xDBFF) --keep;
  }
  text.resize(keep);
  return text;
}

std::string Narrow(const std::wstring& text) {
  try {
    return Zemora::ws2sEx(text);
  } catch (const std::exception&) {
    return Zemora::Unicode_to_ANSI(text);
  }
}

std::wstring PathAsShown(const std::wstring& path) {
  return Zemora::ANSI_to_Unicode(Zemora::Unicode_to_ANSI(path));
}

}  // namespace uart_text
