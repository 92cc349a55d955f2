// Cost of the conversions run on every log line, script line and serial trace.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "zemora/code_page.h"

namespace {

// One typical line: ASCII with a few Chinese characters.
const std::wstring kLine = L"COM3 \u4E0B\u8F7D\u5B8C\u6210 item=boot.bin size=65536 crc=0x1D0F ok";

// The last argument of 1 overwrites any value already set, so every benchmark that calls this runs
// under GBK whatever the caller's environment holds.
void SetAnsi(const char* name) { setenv("ZEMORA_ANSI_CODEPAGE", name, 1); }

void BM_UnicodeToAnsiGbk(benchmark::State& state) {
  SetAnsi("GBK");
  // DoNotOptimize keeps each result alive, so the conversion cannot be dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(Zemora::Unicode_to_ANSI(kLine));
}
BENCHMARK(BM_UnicodeToAnsiGbk);

void BM_AnsiGbkToUnicode(benchmark::State& state) {
  SetAnsi("GBK");
  // The GBK input is encoded once, before the timed loop and under the code page just set, so only
  // the decoding is measured.
  const std::string gbk = Zemora::Unicode_to_ANSI(kLine);
  for (auto _ : state) benchmark::DoNotOptimize(Zemora::ANSI_to_Unicode(gbk));
}
BENCHMARK(BM_AnsiGbkToUnicode);

void BM_UnicodeToUtf8(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Zemora::Unicode_to_UTF8(kLine));
}
BENCHMARK(BM_UnicodeToUtf8);

void BM_Utf8ToUnicodeMegabyte(benchmark::State& state) {
  // Repeats the line until the text reaches at least 1 MiB (1u << 20 = 1048576 bytes), so the last
  // copy may overshoot slightly.
  std::string text;
  while (text.size() < (1u << 20)) text += Zemora::Unicode_to_UTF8(kLine);
  for (auto _ : state) benchmark::DoNotOptimize(Zemora::UTF8_to_Unicode(text));
  // Bytes per iteration times iterations lets the library report throughput as bytes per second.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Utf8ToUnicodeMegabyte);

void BM_AnsiGbkToUnicodeMegabyte(benchmark::State& state) {
  SetAnsi("GBK");
  std::string text;
  while (text.size() < (1u << 20)) text += Zemora::Unicode_to_ANSI(kLine);
  for (auto _ : state) benchmark::DoNotOptimize(Zemora::ANSI_to_Unicode(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AnsiGbkToUnicodeMegabyte);

void BM_StrSplitScriptLine(benchmark::State& state) {
  const std::string line = "nand write, 0x80000000, 0x200000, boot.bin, 5000, ";
  for (auto _ : state) benchmark::DoNotOptimize(Zemora::StrSplit(line, ","));
}
BENCHMARK(BM_StrSplitScriptLine);

}  // namespace

BENCHMARK_MAIN();
