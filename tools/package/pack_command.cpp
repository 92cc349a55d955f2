// pack: the inverse of unpacking. Each file becomes a record of name line, size line and content.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "package/PackageReader.h"
#include "startup/CommandLine.h"

namespace fs = std::filesystem;

namespace {

// Lets unique_ptr close a FILE with fclose when it goes out of scope.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Removes the temporary output unless the package was completed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  // After the rename this path names the finished package, so clearing it stops the destructor
  // from unlinking it.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// Writes one record: the base name, a newline, the size in decimal, a newline, then exactly that
// many content bytes. For example a 5-byte file a.bin gives "a.bin\n5\n" followed by its 5 bytes.
bool AppendFile(std::FILE* out, const fs::path& input, std::string& error) {
  FilePtr in(std::fopen(input.c_str(), "rb"));
  if (!in) {
    error = "cannot open " + input.string() + ": " + std::strerror(errno);
    return false;
  }
  std::error_code ec;
  const uintmax_t size = fs::file_size(input, ec);
  if (ec) {
    error = "cannot read the size of " + input.string() + ": " + ec.message();
    return false;
  }
  const std::string header = input.filename().string() + "\n" + std::to_string(size) + "\n";
  if (std::fwrite(header.data(), 1, header.size(), out) != header.size()) {
    error = std::string("cannot write the package: ") + std::strerror(errno);
    return false;
  }
  char buffer[64 * 1024];
  uintmax_t copied = 0;
  size_t got;
  // Copying stops once size bytes are written even if the file grew, so the content always matches
  // the size line.
  while (copied < size && (got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    // Takes the smaller of what was read and what remains. For size 70000 the first pass takes
    // 65536, and the second pass takes at most 4464.
    const size_t take = static_cast<size_t>(std::min<uintmax_t>(got, size - copied));
    if (std::fwrite(buffer, 1, take, out) != take) {
      error = std::string("cannot write the package: ") + std::strerror(errno);
      return false;
    }
    copied += take;
  }
  if (copied != size) {
    // The size line is already written; a file that shrank would break the package.
    error = input.string() + " changed while it was packed";
    return false;
  }
  return true;
}

int RunPack(const std::vector<std::string>& args) {
  // All checks (operand count, output type, inputs, names) run before any output file is created.
  if (args.size() < 2) {
    PrintError("pack needs PACKAGE and a folder or files");
    return kExitUsage;
  }
  const fs::path output = args[0];
  std::error_code ec;
  // The package replaces only a regular file: renaming over a device, a pipe, a folder or a
  // link would destroy what the name stood for.
  struct stat existing {};
  // lstat does not follow links, so a symlink at the output name is refused as well; a missing
  // output passes.
  if (::lstat(output.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    PrintError(output.string() + " exists and is not a regular file; choose another output");
    return kExitFailure;
  }

  std::vector<fs::path> inputs;
  // Folder mode applies only to a single operand that is a directory. Otherwise every operand must
  // be a regular file, so a single file also works.
  if (args.size() == 2 && fs::is_directory(args[1], ec)) {
    // weakly_canonical resolves the output path even though the output usually does not exist yet.
    const fs::path outputAbsolute = fs::weakly_canonical(output, ec);
    for (const auto& entry : fs::directory_iterator(args[1], ec)) {
      if (!entry.is_regular_file()) {
        std::fprintf(stderr, "corvane-package: skipping %s (not a regular file)\n",
                     entry.path().c_str());
        continue;
      }
      // Packing into the folder being packed must not take in the package itself.
      if (fs::weakly_canonical(entry.path(), ec) == outputAbsolute) {
        continue;
      }
      inputs.push_back(entry.path());
    }
    if (ec) {
      PrintError("cannot list " + args[1] + ": " + ec.message());
      return kExitFailure;
    }
    // Sorted by base name, so a folder always packs in the same order whatever order the directory
    // listing gives.
    std::sort(inputs.begin(), inputs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  } else {
    for (size_t i = 1; i < args.size(); ++i) {
      if (!fs::is_regular_file(args[i], ec)) {
        PrintError(args[i] + " is not a regular file");
        return kExitFailure;
      }
      inputs.emplace_back(args[i]);
    }
  }

  std::set<std::string> names;
  for (const fs::path& input : inputs) {
    const std::string name = input.filename().string();
    // A newline in a name would end the record's name line early, so such names are refused along
    // with any the reader would not accept.
    if (!PackageReader::IsAcceptableName(name) || name.find('\n') != std::string::npos) {
      PrintError("file name \"" + PrintableName(name) + "\" cannot be a record name");
      return kExitFailure;
    }
    // In file mode, two paths from different folders can share a base name and would give
    // duplicate records.
    if (!names.insert(name).second) {
      PrintError("two files are named " + name);
      return kExitFailure;
    }
  }

  // Written beside the output and renamed at the end, so a failure leaves no half package.
  std::string pattern = output.string() + ".XXXXXX";
  // mkstemp replaces the XXXXXX in pattern in place, so pattern then names the temporary file.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    PrintError("cannot create " + pattern + ": " + std::strerror(errno));
    return kExitFailure;
  }
  // Created before fdopen, so every later failure unlinks the temporary file.
  TemporaryFile temporary(pattern);
  FilePtr out(::fdopen(fd, "wb"));
  if (!out) {
    ::close(fd);
    PrintError(std::string("cannot write the package: ") + std::strerror(errno));
    return kExitFailure;
  }
  ::fchmod(fd, 0644);

  uintmax_t total = 0;
  for (const fs::path& input : inputs) {
    std::string error;
    if (!AppendFile(out.get(), input, error)) {
      PrintError(error);
      return kExitFailure;
    }
    // total adds each input's size again and is only used for the summary line.
    total += fs::file_size(input, ec);
  }
  // Flush, fsync, then close, so the data is on disk before the rename makes it visible. release()
  // hands the FILE to fclose here, so it is closed only once.
  if (std::fflush(out.get()) != 0 || ::fsync(fileno(out.get())) != 0 ||
      std::fclose(out.release()) != 0) {
    PrintError(std::string("cannot write the package: ") + std::strerror(errno));
    return kExitFailure;
  }
  // Renaming within the same folder replaces the output in one step; readers see either the old
  // file or the complete package.
  if (std::rename(temporary.path().c_str(), output.c_str()) != 0) {
    PrintError("cannot create " + output.string() + ": " + std::strerror(errno));
    return kExitFailure;
  }
  temporary.Keep();
  std::printf("packed %zu records, %ju content bytes into %s\n", inputs.size(), total,
              output.c_str());
  return kExitOk;
}

}  // namespace

PackageCommand AddPackCommand(Corvane::CommandLine& line) {
  auto operands = std::make_shared<std::vector<std::string>>();
  CLI::App* pack = line.AddCommand(
      "pack", {"PACKAGE DIR", "PACKAGE FILE..."},
      "Packs every regular file of DIR (sorted by name), or the files in the order given,\n"
      "into PACKAGE; a failed pack leaves no package behind.");
  // TakeAll puts every positional word into operands, and RunPack then splits PACKAGE from the
  // folder or files.
  pack->add_option("PACKAGE", *operands)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return {pack, [operands] { return RunPack(*operands); }};
}
