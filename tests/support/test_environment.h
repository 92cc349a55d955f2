#pragma once
// What every suite's process shares: the time-zone pin, seeds for generated data, and the
// programs built next to the test.
#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

namespace corvane_test {

// Sets TZ to the system zone when it is unset; every suite's main does it before any thread
// starts: with TZ unset glibc reloads the zone on every local-time conversion glog makes, which
// ThreadSanitizer (not seeing glibc's own lock) reports as a race between logging threads.
void PinTimeZone();

// A seed for generated test data, printed with how to repeat it: CORVANE_TEST_SEED when set,
// a fresh random one otherwise.
std::uint32_t Seed();

// `size` bytes drawn from a generator seeded with `seed`: the same seed gives the same bytes.
std::vector<unsigned char> RandomBytes(std::size_t size, std::uint32_t seed);

// The path of a program built into the same folder as the running test (the build's bin folder).
std::string SiblingProgram(const std::string& name);

}  // namespace corvane_test
