// head: a burn header in readable form.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "package/BurnHeader.h"
#include "startup/CommandLine.h"

namespace {

// Digest i is printed under name i, so the order here must follow the order of head.digests.
// Print's loop stops at kDigestBlockCount, so a longer digests list never reads past this table.
const char* const kDigestNames[kDigestBlockCount] = {"app", "dsp", "module", "pcm"};

// Ties a --layout word to its HeadLayout. The option handler stores a pointer into kLayouts, which
// stays valid because the array is static.
struct LayoutName {
  const char* name;
  HeadLayout layout;
};
constexpr LayoutName kLayouts[] = {
    {"factory", HeadLayout::Factory},
    {"legacy", HeadLayout::Legacy},
    {"partition", HeadLayout::Partition},
    {"partition-digest", HeadLayout::PartitionDigest},
};

// Digest files hold hexadecimal text; anything else is shown as hex bytes.
std::string DigestText(const std::array<uint8_t, kDigestBlockSize>& block) {
  // Length of the text up to the first zero byte, or the whole block if it has none.
  size_t length = 0;
  while (length < block.size() && block[length] != 0) {
    ++length;
  }
  // The block is quoted as text only when it is nonempty, every byte before the first zero lies in
  // 0x20..0x7e, and every byte after it is zero. For example "ab" followed by zeros prints as
  // "ab", while "ab", a zero and then a nonzero byte falls back to hex, so nothing after the
  // terminator is hidden.
  bool printable = length > 0;
  for (size_t i = 0; i < block.size(); ++i) {
    if ((i < length && (block[i] < 0x20 || block[i] > 0x7e)) || (i >= length && block[i] != 0)) {
      printable = false;
    }
  }
  if (printable) {
    return "\"" + std::string(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length)) +
           "\"";
  }
  // Hex covers all kDigestBlockSize bytes, two lower-case characters each, trailing zeros
  // included.
  std::string hex;
  for (uint8_t b : block) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", b);
    hex += text;
  }
  return hex;
}

// Prints one field per line. detected marks a layout that DecodeHeadAnyLayout chose rather than
// one given with --layout.
void Print(const DecodedHead& head, bool detected) {
  std::printf("layout: %s%s\n", HeadLayoutName(head.layout), detected ? " (detected)" : "");
  std::printf("high rate: %u\n", head.highRate);
  // A factory head prints only its raw count word as "word 1", with no entries, flags or digests
  // after it.
  if (head.layout == HeadLayout::Factory) {
    std::printf("word 1: %u\n", head.count);
    return;
  }
  std::printf("entries: %u\n", head.count);
  // Flags exist only in the partition-digest layout. The two known bits are named after the hex
  // value, and any other set bit shows only in the hex.
  if (head.layout == HeadLayout::PartitionDigest) {
    std::printf("flags: 0x%x%s%s\n", head.flags,
                (head.flags & kFlagFullErase) ? " full-erase" : "",
                (head.flags & kFlagNoMd5Check) ? " no-md5-check" : "");
  }
  for (size_t i = 0; i < head.legacyEntries.size(); ++i) {
    std::printf("entry %zu: index %u size 0x%x (%u)\n", i, head.legacyEntries[i].index,
                head.legacyEntries[i].size, head.legacyEntries[i].size);
  }
  for (size_t i = 0; i < head.partitionEntries.size(); ++i) {
    const PartitionEntry& e = head.partitionEntries[i];
    std::printf("entry %zu: index %u start 0x%08x size 0x%x (%u) word3 0x%x\n", i, e.index,
                e.start, e.size, e.size, e.reserved);
  }
  for (size_t i = 0; i < head.digests.size() && i < kDigestBlockCount; ++i) {
    std::printf("digest %s: %s\n", kDigestNames[i], DigestText(head.digests[i]).c_str());
  }
}

// What head was asked for: the layout (null: the one detected) and the operands.
struct HeadOptions {
  const LayoutName* layout = nullptr;
  std::vector<std::string> operands;
};

int RunHead(const HeadOptions& options) {
  // Usage errors (exit 2) are checked before the file is touched.
  if (options.operands.size() > 1) {
    PrintError("head takes one file");
    return kExitUsage;
  }
  if (options.operands.empty()) {
    PrintError("head needs a head.bin");
    return kExitUsage;
  }
  const std::string& path = options.operands.front();
  const LayoutName* chosen = options.layout;

  // A folder opens as a stream that fails on its first read; a pipe or device would block.
  std::error_code ec;
  // If status fails, for example on a missing file, ec is set and control falls through to the
  // ifstream, whose failure then reports strerror(errno).
  const auto type = std::filesystem::status(path, ec).type();
  if (!ec && type != std::filesystem::file_type::regular) {
    const bool folder = type == std::filesystem::file_type::directory;
    PrintError(path + (folder ? " is a folder" : " is not a regular file") + ", not a head.bin");
    return kExitFailure;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    PrintError("cannot open " + path + ": " + std::strerror(errno));
    return kExitFailure;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) {
    PrintError("cannot read " + path);
    return kExitFailure;
  }
  // A wrong size only warns. Decoding still runs, so the decoder decides whether the bytes can be
  // read.
  if (bytes.size() != kHeadSize) {
    std::fprintf(stderr, "corvane-package: warning: %s has %zu bytes, a burn header has %zu\n",
                 path.c_str(), bytes.size(), kHeadSize);
  }
  // With --layout the bytes are decoded only as that layout; otherwise the layout is detected. The
  // error text differs so that the detection case suggests --layout.
  const auto head =
      chosen != nullptr ? DecodeHead(bytes, chosen->layout) : DecodeHeadAnyLayout(bytes);
  if (!head) {
    PrintError(chosen != nullptr ? path + " cannot be read as the " + chosen->name + " layout"
                                 : path + " matches no burn header layout (try --layout)");
    return kExitFailure;
  }
  Print(*head, chosen == nullptr);
  return kExitOk;
}

}  // namespace

PackageCommand AddHeadCommand(Corvane::CommandLine& line) {
  // Shared between the option callback and the run closure, so it lives as long as either of them.
  auto options = std::make_shared<HeadOptions>();
  CLI::App* head = line.AddCommand("head", {"[--layout L] HEAD_BIN"},
                                   "Decodes a burn header (head.bin) and prints its fields.");
  Corvane::AddOption(
      *head, "--layout",
      [options](const std::string& name) -> std::string {
        // Each call starts from auto, so the last --layout given decides, and an unknown name
        // reports its error instead of keeping an earlier choice.
        options->layout = nullptr;
        if (name == "auto") return "";
        for (const LayoutName& l : kLayouts) {
          if (name == l.name) options->layout = &l;
        }
        if (options->layout != nullptr) return "";
        return "unknown layout " + name +
               " for --layout: auto, factory, legacy, partition or partition-digest";
      },
      "the header's layout: auto (detected, the default), factory, legacy, partition or "
      "partition-digest")
      ->type_name("L");
  // TakeAll collects every positional word, so RunHead itself reports zero or several files as a
  // usage error.
  head->add_option("HEAD_BIN", options->operands)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return {head, [options] { return RunHead(*options); }};
}
