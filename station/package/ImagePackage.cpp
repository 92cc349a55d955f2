#include "package/ImagePackage.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "package/BurnHeader.h"
#include "package/PackageReader.h"
#include "package/PackageSignature.h"
#include "package/StationRoot.h"
#include "zemora/code_page.h"
#include "zemora/path.h"
#include "zemora/sinks.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

constexpr size_t kCopyChunk = 64 * 1024;

// The window's sink supplies its caption; these messages carry none of their own.
void OperatorMessage(const Zemora::Message& message) {
  Zemora::ShowMessage(message, Zemora::Message{}, Zemora::MessageIcon::None);
}
void OperatorMessage(const std::wstring& text) { OperatorMessage(Zemora::TextMessage(text)); }

std::wstring UnderRoot(const std::wstring& root, const std::string& relative) {
  return root + L"/" + Zemora::ANSI_to_Unicode(relative);
}

// File-system form (the path library's native encoding); item paths are ASCII.
std::string UnderRootNative(const std::wstring& root, const std::string& relative) {
  return Zemora::path::to_native(root) + "/" + relative;
}

std::wstring ImageBinPath(const std::wstring& root, const char* name) {
  return UnderRoot(root, std::string(kImageBinFolder) + "/" + name);
}

std::string ImageBinNative(const std::wstring& root, const char* name) {
  return UnderRootNative(root, std::string(kImageBinFolder) + "/" + name);
}

// Removes a regular file; a folder of that name or a missing file is left alone.
void RemoveItemFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    LOG(ERROR) << "in function[RemoveItemFile], cannot delete " << path << ": "
               << std::strerror(errno);
  }
}

// Creates a fresh file for writing, never through what sits at the path: an old file, or a
// symbolic link that would lead the data out of the station folder, is removed first, and the
// new file is created exclusively without following links. Null (errno set) when it cannot be.
FilePtr CreateFreshFile(const std::string& path) {
  RemoveItemFile(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return nullptr;
  }
  FilePtr file(::fdopen(fd, "wb"));
  if (!file) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

// Copies the current record's content into `out` (which may be null when the item file could not
// be created: the content is then read and dropped). False when the package ends early, cannot be
// read, or the item file cannot be written; `writeFailed` tells which.
bool CopyRecordContent(PackageReader& reader, std::FILE* out, bool& writeFailed) {
  std::vector<char> buffer(kCopyChunk);
  writeFailed = false;
  for (;;) {
    const int64_t got = reader.ReadContent(buffer.data(), buffer.size());
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      return true;
    }
    if (out != nullptr && std::fwrite(buffer.data(), 1, static_cast<size_t>(got), out) !=
                              static_cast<size_t>(got)) {
      writeFailed = true;
      return false;
    }
  }
}

bool WriteHead(std::FILE* file, const HeadBytes& head) {
  return std::fwrite(head.data(), 1, head.size(), file) == head.size();
}

// Closes and reports whether everything written reached the file.
bool CloseFile(FilePtr& file) { return std::fclose(file.release()) == 0; }

// Writes the header into the file (null when it could not be created) and closes it. On failure
// logs, removes the unfinished file, so no later look at the folder mistakes it for a real one,
// and returns false; the caller tells the operator.
bool WriteHeadFile(FilePtr& file, const HeadBytes& head, const std::string& path) {
  if (file && WriteHead(file.get(), head) && CloseFile(file)) {
    return true;
  }
  LOG(ERROR) << "in function[PrepareImages], cannot write " << path << ": "
             << std::strerror(errno);
  file.reset();
  RemoveItemFile(path);
  return false;
}

bool PrepareFactoryHead(const std::wstring& root, const StationSettings& settings) {
  const std::string path = UnderRootNative(root, std::string(kFactoryFolder) + "/head.bin");
  HeadBytes head{};
  WriteLe32(head.data(), static_cast<uint32_t>(settings.m_iHighBaudRate));
  WriteLe32(head.data() + 4, 1);
  FilePtr file(CreateFreshFile(path));
  if (!WriteHeadFile(file, head, path)) {
    OperatorMessage(Zemora::MakeMessage(Zemora::MessageId::PackageFileFailed));
    return false;
  }
  return true;
}

bool PrepareLegacyHead(const std::wstring& root, StationSettings& settings,
                       const ItemSwitches& switches) {
  settings.items = LegacyItems();
  ApplyItemFilter(settings.items, switches);
  Zemora::OutputDebugPrintf("not found partition.bin, use old burn method \n");

  const std::string headPath = ImageBinNative(root, "head.bin");
  FilePtr file(CreateFreshFile(headPath));
  if (!file) {
    LOG(ERROR) << "in function[PrepareImages], cannot create " << headPath << ": "
               << std::strerror(errno);
    OperatorMessage(Zemora::MakeMessage(Zemora::MessageId::PackageFileFailed));
    return false;
  }
  HeadBytes head{};
  WriteLe32(head.data(), static_cast<uint32_t>(settings.m_iHighBaudRate));
  uint32_t count = 0;
  size_t offset = 8;
  for (const BurnItem& item : settings.items) {
    if (item.index == -1) {
      continue;
    }
    const auto size = static_cast<uint32_t>(Zemora::path::file_size(UnderRoot(root, item.path)));
    head[offset] = static_cast<uint8_t>(item.index);
    WriteLe32(head.data() + offset + 1, size);
    offset += kLegacyEntrySize;
    ++count;
    Zemora::OutputDebugPrintf("head index:%d ------- file:%s, size:0x%x\n", item.index,
                              item.path.c_str(), size);
  }
  WriteLe32(head.data() + 4, count);
  if (!WriteHeadFile(file, head, headPath)) {
    OperatorMessage(Zemora::MakeMessage(Zemora::MessageId::PackageFileFailed));
    return false;
  }
  return true;
}

// Reads up to `size` bytes (the rest stays zero). False when the file cannot be opened or read.
bool ReadFilePrefix(const std::string& path, uint8_t* bytes, size_t size) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return false;
  }
  std::fread(bytes, 1, size, file.get());
  return std::ferror(file.get()) == 0;
}

bool PreparePartitionHead(const std::wstring& root, StationSettings& settings,
                          const ItemSwitches& switches, bool fullErase) {
  const bool digestLayout = Zemora::path::exists(ImageBinPath(root, "module_md5.bin"));
  settings.items = digestLayout ? PartitionMd5Items() : PartitionItems();
  ApplyItemFilter(settings.items, switches);

  // A partition table that is there but cannot be read must not turn into zero entries.
  const std::string partitionPath = ImageBinNative(root, "partition.bin");
  PartitionTable table{};
  if (!ReadFilePrefix(partitionPath, table.data(), table.size())) {
    LOG(ERROR) << "in function[PrepareImages], cannot read " << partitionPath << ": "
               << std::strerror(errno);
    OperatorMessage(Zemora::MakeMessage(Zemora::MessageId::PackageReadFailed,
                                        {Zemora::path::from_native(partitionPath)}));
    return false;
  }

  const std::string headPath = ImageBinNative(root, "head.bin");
  const std::wstring headPathW = Zemora::path::from_native(headPath);
  FilePtr file(CreateFreshFile(headPath));
  if (!file) {
    LOG(ERROR) << "in function[PrepareImages], cannot create " << headPath << ": "
               << std::strerror(errno);
    OperatorMessage(Zemora::MakeMessage(Zemora::MessageId::PackageOpenFailed, {headPathW}));
    return false;
  }
  HeadBytes head{};
  WriteLe32(head.data(), static_cast<uint32_t>(settings.m_iHighBaudRate));
  size_t offset = 8;
  if (digestLayout) {
    uint32_t flags = 0;
    if (fullErase) {
      flags |= kFlagFullErase;
    }
    if (settings.m_iDoNotCheckMd5 != 0) {
      flags |= kFlagNoMd5Check;
    }
    WriteLe32(head.data() + 8, flags);
    offset = 12;
    Zemora::OutputDebugPrintf("head baudrate:%d flag:0x%x\n", settings.m_iHighBaudRate, flags);
  }

  uint32_t count = 0;
  for (const BurnItem& item : settings.items) {
    if (item.index == -1) {
      continue;
    }
    if (item.index < 0 || static_cast<size_t>(item.index) >= kPartitionEntryCount) {
      LOG(ERROR) << "in function[PrepareImages], item " << item.path << " has no partition entry "
                 << item.index;
      continue;
    }
    const size_t from = static_cast<size_t>(item.index) * kPartitionEntrySize;
    std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(from), kPartitionEntrySize,
                head.begin() + static_cast<std::ptrdiff_t>(offset));
    const PartitionEntry entry = PartitionEntryAt(table, static_cast<size_t>(item.index));
    Zemora::OutputDebugPrintf("head index:%d ------- file:%s, start:0x%x, size:0x%x\n",
                              static_cast<int>(entry.index), item.path.c_str(), entry.start,
                              entry.size);
    offset += kPartitionEntrySize;
    ++count;
  }

  if (digestLayout) {
    // Always all four digests, whatever the switches removed from the list.
    for (const BurnItem& row : PartitionMd5Items()) {
      if (row.path.find("md5") == std::string::npos) {
        continue;
      }
      const std::string digestPath = UnderRootNative(root, row.path);
      if (!ReadFilePrefix(digestPath, head.data() + offset, kDigestBlockSize)) {
        LOG(ERROR) << "in function[PrepareImages], cannot read " << digestPath << ": "
                   << std::strerror(errno);
        // The unfinished header goes too.
        file.reset();
        RemoveItemFile(headPath);
        OperatorMessage(Zemora::MakeMessage(Zemora::MessageId::PackageReadFailed,
                                            {Zemora::path::from_native(digestPath)}));
        return false;
      }
      offset += kDigestBlockSize;
    }
  }

  WriteLe32(head.data() + 4, count);
  if (!WriteHeadFile(file, head, headPath)) {
    OperatorMessage(Zemora::MakeMessage(Zemora::MessageId::PackageOpenFailed, {headPathW}));
    return false;
  }
  return true;
}

// Where an unpack writes its records before they replace the earlier package; inside the image
// folder, so that moving them in is a rename on one file system.
constexpr const char* kStagingFolder = ".unpacking";

// Why `relative` (a folder path under root, '/' separated) cannot take files: a link or a
// non-folder at any of its levels, whose files would land outside the station folder or nowhere.
// Missing levels are created when `create` is set, else left to the caller's own failure. Empty
// when every level is a real folder (or missing and not to be created).
std::string ImageFolderProblem(const std::wstring& root, const std::string& relative,
                               bool create) {
  std::string path = Zemora::path::to_native(root);
  size_t start = 0;
  while (start < relative.size()) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    path += "/" + relative.substr(start, slash - start);
    start = slash + 1;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) {
        return "cannot look at " + path + ": " + std::strerror(errno);
      }
      if (!create) {
        return std::string();
      }
      if (::mkdir(path.c_str(), 0755) != 0) {
        return "cannot create " + path + ": " + std::strerror(errno);
      }
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
      target.resize(length > 0 ? static_cast<size_t>(length) : 0);
      return path + " is a link to " + target +
             "; images are written only into real folders of the station folder: "
             "replace the link by a folder";
    }
    if (!S_ISDIR(info.st_mode)) {
      return path + " is not a folder";
    }
  }
  return std::string();
}

// The operator's message and the log's record of a package that changed nothing.
void RefusePackage(const std::string& packagePath, const std::string& reason) {
  LOG(ERROR) << "in function[UnpackImagePackage], " << packagePath << " refused: " << reason;
  OperatorMessage(Zemora::ANSI_to_Unicode(packagePath) + L": " +
                  Zemora::path::from_native(reason) + L"; the image folder is left as it was");
}

// The unpack stopped at a record the reader refused, or at the package's own fault.
void RefuseRead(const std::string& packagePath, const PackageReader& reader) {
  Zemora::OutputDebugPrintf("unpack %s stopped: %s\n", packagePath.c_str(),
                            reader.Describe().c_str());
  RefusePackage(packagePath, reader.Describe());
}

// The staging folder of one unpack: emptied of an interrupted unpack's leftovers when made,
// removed with whatever it still holds when the unpack ends.
class Staging {
 public:
  explicit Staging(std::string path) : path_(std::move(path)) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);  // never follows a link
    created_ = ::mkdir(path_.c_str(), 0755) == 0;
  }
  ~Staging() {
    std::error_code ignored;
    if (created_) std::filesystem::remove_all(path_, ignored);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  bool Created() const { return created_; }

 private:
  std::string path_;
  bool created_ = false;
};

// Replaces the earlier package by the staged records. Files of an earlier package must not pick
// the layout of this one, so the items of both partition tables go first. Every place is checked
// before anything is removed; should a move still fail, the new items moved so far go too, so the
// folder never holds half of the package.
bool InstallStagedItems(const std::string& packagePath, const std::wstring& root,
                        const std::string& staging, const std::string& folder,
                        const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    struct stat info {};
    const std::string target = folder + "/" + name;
    if (::lstat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      RefusePackage(packagePath, "a folder is in the place of the item file " + target);
      return false;
    }
  }
  for (const auto* table : {&PartitionItems(), &PartitionMd5Items()}) {
    for (const BurnItem& item : *table) {
      RemoveItemFile(UnderRootNative(root, item.path));
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string target = folder + "/" + names[i];
    if (::rename((staging + "/" + names[i]).c_str(), target.c_str()) != 0) {
      const std::string reason = "cannot move " + names[i] + " into " + folder + ": " +
                                 std::strerror(errno);
      for (size_t j = 0; j < i; ++j) {
        RemoveItemFile(folder + "/" + names[j]);
      }
      LOG(ERROR) << "in function[UnpackImagePackage], " << packagePath << ": " << reason;
      OperatorMessage(Zemora::ANSI_to_Unicode(packagePath) + L": " +
                      Zemora::path::from_native(reason) + L"; its items were removed again");
      return false;
    }
  }
  return true;
}

// Splits the package the reader reads; packagePath (ANSI) names it in messages.
bool UnpackWith(PackageReader& reader, const std::string& packagePath, const std::wstring& root) {
  const std::wstring packagePathW = Zemora::ANSI_to_Unicode(packagePath);
  if (!reader.IsOpen()) {
    LOG(ERROR) << "in function[UnpackImagePackage], " << reader.Describe();
    OperatorMessage(Zemora::MakeMessage(Zemora::MessageId::PackageFileOpenFailed, {packagePathW}));
    return false;
  }

  if (const std::string problem = ImageFolderProblem(root, kImageBinFolder, true);
      !problem.empty()) {
    RefusePackage(packagePath, problem);
    return false;
  }
  const std::string folder = UnderRootNative(root, kImageBinFolder);
  const std::string staging = folder + "/" + kStagingFolder;
  Staging guard(staging);
  if (!guard.Created()) {
    RefusePackage(packagePath, "cannot create " + staging + ": " + std::strerror(errno));
    return false;
  }

  // Every record lands in the staging folder first: a package refused anywhere, even in its
  // last byte, leaves the image folder as it was.
  std::vector<std::string> names;
  std::set<std::string> seen;
  PackageReader::Record record;
  for (;;) {
    const PackageReader::Status status = reader.Next(record);
    if (status == PackageReader::Status::End) {
      break;
    }
    if (status != PackageReader::Status::Record) {
      RefuseRead(packagePath, reader);
      return false;
    }
    if (!seen.insert(record.name).second) {
      RefusePackage(packagePath, "two records are named \"" + PrintableName(record.name) + "\"");
      return false;
    }

    const std::string stagedPath = staging + "/" + record.name;
    FilePtr out(CreateFreshFile(stagedPath));
    if (!out) {
      RefusePackage(packagePath, "cannot create " + stagedPath + ": " + std::strerror(errno));
      return false;
    }
    bool writeFailed = false;
    const bool copied = CopyRecordContent(reader, out.get(), writeFailed);
    const bool closed = CloseFile(out);
    if (!copied || !closed) {
      if (writeFailed || !closed) {
        const int saved = errno;
        Zemora::OutputDebugPrintf("write item file %s failed\n", stagedPath.c_str());
        LOG(ERROR) << "in function[UnpackImagePackage], cannot write " << stagedPath;
        RefusePackage(packagePath, "cannot write " + stagedPath + ": " + std::strerror(saved));
      } else {
        RefuseRead(packagePath, reader);
      }
      return false;
    }
    names.push_back(record.name);
  }
  if (names.empty()) {
    RefusePackage(packagePath, "the package holds no records");
    return false;
  }
  return InstallStagedItems(packagePath, root, staging, folder, names);
}

// With trusted keys the package is opened once: the bytes whose signature was checked are the
// bytes unpacked, whatever happens to the path meanwhile. Null (the operator told why) when it is
// refused.
FilePtr OpenVerifiedPackage(const std::string& packagePath, const std::wstring& trustedKeys) {
  const std::string nativePath = Zemora::path::to_native(Zemora::ANSI_to_Unicode(packagePath));
  const std::string keysPath = Zemora::path::to_native(trustedKeys);
  FilePtr file(std::fopen(nativePath.c_str(), "rb"));
  const SignatureVerdict verdict = file ? VerifyPackage(file.get(), nativePath, keysPath)
                                        : VerifyPackage(nativePath, keysPath);
  if (!verdict.Valid()) {
    const std::string text = RefusalText(nativePath, verdict);
    LOG(ERROR) << "in function[PrepareImages], " << text;
    OperatorMessage(Zemora::path::from_native(text));
    return nullptr;
  }
  LOG(INFO) << "package " << nativePath << " " << verdict.reason;
  return file;
}

}  // namespace

bool UnpackImagePackage(const std::string& packagePath, const std::wstring& root) {
  // The ANSI text names the file; the file system spells it in its own encoding.
  PackageReader reader(Zemora::path::to_native(Zemora::ANSI_to_Unicode(packagePath)));
  return UnpackWith(reader, packagePath, root);
}

bool UnpackImagePackage(const std::string& packagePath) {
  return UnpackImagePackage(packagePath, StationRoot());
}

bool PrepareImages(const std::wstring& root, StationSettings& settings,
                   const ItemSwitches& switches, const PrepareImagesInput& input) {
  // Headers and items are written only into real folders of the station folder.
  const char* folder = input.factoryMode ? kFactoryFolder : kImageBinFolder;
  if (const std::string problem = ImageFolderProblem(root, folder, false); !problem.empty()) {
    LOG(ERROR) << "in function[PrepareImages], " << problem;
    OperatorMessage(Zemora::path::from_native(problem));
    return false;
  }
  if (input.factoryMode) {
    settings.items = FactoryItems();  // the item table of the factory test firmware
    return PrepareFactoryHead(root, settings);
  }

  const bool unpack = !input.pathBoxEmpty && !input.packagePath.empty();
  if (!settings.m_strTrustedKeys.empty() && !unpack) {
    // Files left in the image folder carry no signature: they could be anything.
    LOG(ERROR) << "in function[PrepareImages], no package to verify while TRUSTED_KEYS is set";
    OperatorMessage(L"TRUSTED_KEYS is set: only a signed package is burned, not the files "
                    L"already in the image folder");
    return false;
  }
  if (unpack) {
    const std::string packagePath = Zemora::Unicode_to_ANSI(input.packagePath);
    bool unpacked = false;
    if (!settings.m_strTrustedKeys.empty()) {
      FilePtr verified = OpenVerifiedPackage(packagePath, settings.m_strTrustedKeys);
      if (!verified) {
        return false;
      }
      PackageReader reader(verified.release(), Zemora::path::to_native(input.packagePath));
      unpacked = UnpackWith(reader, packagePath, root);
    } else {
      unpacked = UnpackImagePackage(packagePath, root);
    }
    if (!unpacked) {
      return false;
    }
  } else {
    Zemora::OutputDebugPrintf("use bins already under folder, do not unpack \n");
  }

  RemoveItemFile(ImageBinNative(root, "head.bin"));

  if (!Zemora::path::exists(ImageBinPath(root, "partition.bin"))) {
    return PrepareLegacyHead(root, settings, switches);
  }
  return PreparePartitionHead(root, settings, switches, input.fullErase);
}

bool PrepareImages(bool factoryMode, const std::wstring& packagePath, bool pathBoxEmpty,
                   bool fullErase) {
  PrepareImagesInput input;
  input.factoryMode = factoryMode;
  input.packagePath = packagePath;
  input.pathBoxEmpty = pathBoxEmpty;
  input.fullErase = fullErase;
  return PrepareImages(StationRoot(), GetStationSettings(), ItemEnableMap(), input);
}
