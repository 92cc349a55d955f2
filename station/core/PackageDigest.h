#pragma once
// MD5 of a file as 32 lower-case hexadecimal characters, for the results file.
#include <string>

// "" when the file cannot be read.
std::string FileMd5(const std::string& path);
