#pragma once
// The sub-commands of corvane-package. Each takes its own arguments (after the command word) and
// returns the process exit code.
#include <string>
#include <vector>

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

int RunPack(const std::vector<std::string>& args);
int RunList(const std::vector<std::string>& args);
int RunHead(const std::vector<std::string>& args);
int RunPrepare(const std::vector<std::string>& args);
int RunKeygen(const std::vector<std::string>& args);
int RunSign(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);

// "corvane-package: <text>" on stderr.
void PrintError(const std::string& text);
