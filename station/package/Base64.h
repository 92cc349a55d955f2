#pragma once
// Base64 through OpenSSL, for the station's signatures and password hashes.
#include <cstddef>
#include <string>
#include <vector>

std::string Base64(const unsigned char* bytes, size_t size);
// Strict base64 of exactly `size` bytes into *out; false for any other text.
bool FromBase64(const std::string& text, size_t size, std::vector<unsigned char>* out);
