#pragma once
// Reading a secret from the person at the terminal, or from a program through standard input.
#include <optional>
#include <string>

// From a terminal on standard input: prompt on standard error, the typed line read without echo.
// Otherwise the next line of standard input, no prompt. Without its line end; nullopt at the end
// of the input or when the terminal cannot be read.
std::optional<std::string> ReadSecret(const char* prompt);
// Whether the secret comes from a terminal (and so may be asked twice).
bool SecretFromTerminal();
