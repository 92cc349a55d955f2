/*
 * Process-wide test helpers: a TZ default set only when absent, a seed taken from the environment
 * or a random device and printed so a run can be repeated, bytes drawn from a seed, and a path
 * beside the running executable.
 */
#include "test_environment.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace corvane_test {

void PinTimeZone() {
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
}

std::uint32_t Seed() {
  std::uint32_t seed = 0;
  if (const char* fixed = std::getenv("CORVANE_TEST_SEED"); fixed != nullptr && *fixed != '\0') {
    // Non-numeric text parses as 0, and a value wider than 32 bits keeps only its low 32 bits.
    seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
  } else {
    seed = std::random_device()();
  }
  std::printf("seed %u (CORVANE_TEST_SEED=%u repeats it)\n", seed, seed);
  std::fflush(stdout);
  return seed;
}

std::vector<unsigned char> RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 engine(seed);
  std::vector<unsigned char> bytes(size);
  for (auto& b : bytes) b = static_cast<unsigned char>(engine());
  return bytes;
}

std::string SiblingProgram(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

}  // namespace corvane_test
