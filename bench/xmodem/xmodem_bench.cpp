// A 4 MiB item through UartDeal against an in-memory boot loader that ACKs every packet: file
// bytes per second, and heap allocations counted by replacing the global operator new.
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "uart/Crc16.h"
#include "uart/UartApp.h"

namespace {
std::atomic<long> g_allocations{0};
}

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t kFileSize = 4 * 1024 * 1024;
constexpr char kACK = 0x06;
constexpr char kEOT = 0x04;

// The boot loader on the other side of the write callback: keeps the payloads in a buffer
// reserved up front, and answers each packet with ACK.
struct Receiver {
  std::vector<char> data;
  bool ackDue = false;
  bool finished = false;
  long packets = 0;
  long allocsAtFirstPacket = 0;
  long allocsAtEnd = 0;
} g_receiver;

void ReceiveWrite(int, const char* bytes, int len, int, int) {
  if (len > 1) {
    if (g_receiver.packets++ == 0) g_receiver.allocsAtFirstPacket = g_allocations.load();
    g_receiver.data.insert(g_receiver.data.end(), bytes + 3, bytes + len - 2);
    g_receiver.ackDue = true;
  } else if (len == 1 && bytes[0] == kEOT) {
    g_receiver.allocsAtEnd = g_allocations.load();
    g_receiver.finished = true;
  }
}

std::string g_content;

// The item, written once per run into a temporary folder that is removed at exit.
std::wstring MakeItemFile() {
  static std::wstring path;
  static std::string folder;
  if (!path.empty()) return path;
  char pattern[] = "/tmp/xmodem_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  folder = pattern;
  std::atexit([] { std::filesystem::remove_all(folder); });
  const std::string file = folder + "/item.bin";
  g_content.assign(kFileSize, '\0');
  std::mt19937 gen(12345);
  for (auto& c : g_content) c = static_cast<char>(gen());
  std::ofstream(file, std::ios::binary).write(g_content.data(), kFileSize);
  path.assign(file.begin(), file.end());
  return path;
}

void BM_UartDealItem(benchmark::State& state) {
  const auto size = static_cast<XMODERMPACKAGE>(state.range(0));
  UartApp app;
  app.SetWriteDataCallFunc(ReceiveWrite);
  app.SetPort(1);
  app.SetXmodermPackageSize(size);
  app.SetXmodermOperFile(MakeItemFile());
  g_receiver.data.reserve(kFileSize + 1024);

  long packets = 0;
  long packetPhaseAllocs = 0;
  long allocsPerItem = 0;
  for (auto _ : state) {
    g_receiver.data.clear();
    g_receiver.finished = false;
    g_receiver.ackDue = false;
    g_receiver.packets = 0;
    const long before = g_allocations.load();
    // "C" until the first packet comes, then one ACK per packet until the item ends.
    while (!g_receiver.finished) {
      const char b = g_receiver.ackDue ? kACK : 'C';
      g_receiver.ackDue = false;
      if (app.UartDeal(static_cast<unsigned char>(b)) == 0) {
        state.SkipWithError("transfer failed");
        return;
      }
    }
    packets += g_receiver.packets;
    packetPhaseAllocs += g_receiver.allocsAtEnd - g_receiver.allocsAtFirstPacket;
    allocsPerItem += g_allocations.load() - before;
    benchmark::DoNotOptimize(g_receiver.data.data());
  }
  if (g_receiver.data.size() < kFileSize ||
      std::memcmp(g_receiver.data.data(), g_content.data(), kFileSize) != 0) {
    state.SkipWithError("file not received whole");
  }
  const auto items = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
  state.counters["packets/item"] = static_cast<double>(packets) / items;
  state.counters["allocs/packet"] =
      packets ? static_cast<double>(packetPhaseAllocs) / static_cast<double>(packets) : 0.0;
  state.counters["allocs/item"] = static_cast<double>(allocsPerItem) / items;
}
BENCHMARK(BM_UartDealItem)
    ->Arg(XMODERM_PACKAGE_1K)
    ->Arg(XMODERM_PACKAGE_128)
    ->ArgName("package1k")
    ->Unit(benchmark::kMillisecond);

void BM_Crc16(benchmark::State& state) {
  std::string block(1024, '\0');
  std::mt19937 gen(7);
  for (auto& c : block) c = static_cast<char>(gen());
  for (auto _ : state) {
    benchmark::DoNotOptimize(state.range(0) ? crc16_ccitt(block.data(), 1024)
                                            : calcrc16_second(block.data(), 1024));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_Crc16)->Arg(1)->Arg(0)->ArgName("table");

}  // namespace

int main(int argc, char** argv) {
  // The engine's start-of-file traces are glog records; keep them off the benchmark's output.
  FLAGS_minloglevel = google::GLOG_WARNING;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
