// What the people running the line feel of corvane-report: a million records of four stations
// (about a month of one busy line) read and summarised into the table, the CSV and the HTML page.
// Prints the wall time, the CPU time and the program's peak resident memory; aims: under 5 s and
// under 100 MiB.
//   report_bench [RECORDS]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "bench_options.h"
#include "burn_support.h"
#include "record_generator.h"

// Passed to posix_spawn below, so the child inherits this process's environment.
extern char** environ;

namespace {

// A fixed seed gives the same records, and so comparable timings, on every run.
constexpr uint32_t kSeed = 20261214;

// Turns the user and system times that wait4 reports into seconds.
double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

static int Run(int argc, char** argv) {
  long records = 1000000;
  Corvane::CommandLine line("report_bench", {"[RECORDS]"},
                            "corvane-report over a month of a busy line's records.");
  bench_options::AddCount(line.Options(), "RECORDS", &records, "records of four stations");
  if (const int code = bench_options::Parse(line, argc, argv, "report_bench"); code >= 0) {
    return code;
  }
  burntest::TempDir dir("corvane_report_bench");
  const std::string input = dir.Path() + "/line.jsonl";
  {
    reporttest::ShiftPlan plan;
    plan.meanGapMs = 10000;
    plan.badStation = "line-3";
    plan.badCom = 9;
    reporttest::RecordGenerator generator(plan, kSeed);
    const char* const stations[] = {"line-1", "line-2", "line-3", "line-4"};
    std::ofstream out(input, std::ios::binary);
    // Records go round-robin: record i belongs to stations[i % 4], so record 5 goes to line-2.
    for (long i = 0; i < records; ++i) out << generator.Next(stations[i % 4]) << '\n';
    // The stream stays failed after any failed write, so one check after the loop covers every
    // line.
    if (!out) {
      std::fprintf(stderr, "report_bench: cannot write %s\n", input.c_str());
      return 1;
    }
  }
  // The input's size feeds the MiB and MiB/s figures printed at the end.
  struct stat info {};
  stat(input.c_str(), &info);

  std::vector<std::string> args = {burntest::SiblingProgram("corvane-report"), "--quiet",
                                   "--html", dir.Path() + "/line.html", "--csv",
                                   dir.Path() + "/line.csv", input};
  // posix_spawn wants a null-terminated array of char*; these point into args, which must outlive
  // the spawn.
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (std::string& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  // The clock starts only after the input is written, so the wall time covers the report program
  // alone.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
    std::fprintf(stderr, "report_bench: cannot start %s\n", raw[0]);
    return 1;
  }
  int status = 0;
  rusage usage{};
  // Retried while wait4 fails, for example when a signal interrupts it; on success it also fills
  // usage with the child's CPU times and peak resident size.
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A signal, or any nonzero exit code, counts as failure, and no figures are printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "report_bench: corvane-report failed (status %d)\n", status);
    return 1;
  }
  const double mib = static_cast<double>(info.st_size) / (1 << 20);
  const double peak = static_cast<double>(usage.ru_maxrss) / 1024;  // ru_maxrss is in KiB
  std::printf("corvane-report: %ld records (%.0f MiB) read and summarised\n", records, mib);
  std::printf("  wall %.2f s (aim < 5 s), CPU %.2f s user + %.2f s system, %.0f MiB/s\n", wall,
              Seconds(usage.ru_utime), Seconds(usage.ru_stime), mib / wall);
  std::printf("  peak resident memory %.1f MiB (aim < 100 MiB)\n", peak);
  return 0;
}

int main(int argc, char** argv) {
  // Any exception leaving Run is printed and becomes exit status 1, rather than ending the program
  // uncaught.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "report_bench: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "report_bench: failed\n");
  }
  return 1;
}
