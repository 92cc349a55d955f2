// list: the records of a package with their sizes and MD5 digests, without unpacking.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "md5.h"
#include "package/PackageReader.h"
#include "startup/CommandLine.h"

namespace {

// Each record's content streams through Md5 in 64 KiB pieces before its row is printed. The loop
// keeps going after a duplicate name so that every record is still listed. A read error returns 1
// at once, and an empty package or any duplicate makes the final result 1.
int RunList(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    PrintError("list needs exactly one PACKAGE");
    return kExitUsage;
  }
  PackageReader reader(args[0]);
  if (!reader.IsOpen()) {
    PrintError(reader.Describe());
    return kExitFailure;
  }
  std::printf("%-24s %12s  %s\n", "NAME", "SIZE", "MD5");
  std::vector<char> buffer(64 * 1024);
  PackageReader::Record record;
  size_t count = 0;
  int64_t total = 0;
  std::set<std::string> names;
  bool duplicate = false;
  for (;;) {
    const PackageReader::Status status = reader.Next(record);
    if (status == PackageReader::Status::End) {
      break;
    }
    // Any status other than Record or End is a read or format failure, described by
    // reader.Describe().
    if (status != PackageReader::Status::Record) {
      PrintError(args[0] + ": " + reader.Describe());
      return kExitFailure;
    }
    Md5 md5;
    int64_t got;
    // A positive result is a piece of content. Zero ends the record's content, and a negative
    // result is an error checked just below.
    while ((got = reader.ReadContent(buffer.data(), buffer.size())) > 0) {
      md5.Update(buffer.data(), static_cast<size_t>(got));
    }
    if (got < 0) {
      PrintError(args[0] + ": " + reader.Describe());
      return kExitFailure;
    }
    std::printf("%-24s %12" PRId64 "  %s\n", PrintableName(record.name).c_str(), record.size,
                md5.HexDigest().c_str());
    ++count;
    total += record.size;
    // insert reports false when the name was already seen, so each repeat of a name is reported.
    if (!names.insert(record.name).second) {
      PrintError(args[0] + ": two records are named \"" + PrintableName(record.name) +
                 "\"; an unpack refuses the package");
      duplicate = true;
    }
  }
  std::printf("%zu records, %" PRId64 " content bytes\n", count, total);
  // What an unpack would refuse is not a usable package.
  if (count == 0) {
    PrintError(args[0] + ": the package holds no records");
    return kExitFailure;
  }
  return duplicate ? kExitFailure : kExitOk;
}

}  // namespace

PackageCommand AddListCommand(Corvane::CommandLine& line) {
  auto operands = std::make_shared<std::vector<std::string>>();
  CLI::App* list = line.AddCommand("list", {"PACKAGE"},
                                   "Prints name, size and MD5 of every record of PACKAGE.");
  list->add_option("PACKAGE", *operands)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return {list, [operands] { return RunList(*operands); }};
}
