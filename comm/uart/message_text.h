#pragma once
// Operator message texts of the UART engines and their narrow texts (internal to the library).
#include <cstddef>
#include <string>

namespace uart_text {

// Messages are formatted into a buffer of this many wide characters, terminator included.
constexpr std::size_t kMessageBufferChars = 256;

// Cuts a text that would not fit the message buffer, never inside a character.
std::wstring FitMessageBuffer(std::wstring text);

// Narrow text of a pattern or script word; a character the code page cannot hold becomes its
// default character instead of failing the whole download or script.
std::string Narrow(const std::wstring& text);

// A path as the messages show it: through the ANSI code page, as the narrow traces carry it.
std::wstring PathAsShown(const std::wstring& path);

}  // namespace uart_text
