// vpack: makes a component archive with the 7z kit.
//
//   vpack FOLDER ARCHIVE.7z
//
// FOLDER and ARCHIVE are host paths (this tool works on host files, not on a
// machine): everything inside FOLDER goes to the archive's root (a component
// archive has its "Setup.exe" there), in name order, with the execute bits of
// programs kept so that they can be started after unpacking. Symbolic links
// are refused, as the kit refuses them when it unpacks. An existing ARCHIVE is
// replaced; a failed one is removed. Exit codes: 0 written, 1 failed (the
// reason on standard error), 2 bad arguments.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/seven_zip_archive.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;
using platform::seven_zip::ArchiveError;

namespace {

class HostReader final : public platform::seven_zip::ItemReader {
 public:
  explicit HostReader(const fs::path& path) : in_(path, std::ios::binary), path_(path) {}
  bool ok() const { return static_cast<bool>(in_); }
  bool Read(void* buffer, std::size_t capacity, std::size_t* got, ArchiveError* error) override {
    in_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(capacity));
    if (in_.bad()) {
      *error = ArchiveError{ERROR_READ_FAULT, "cannot read " + path_.string()};
      return false;
    }
    *got = static_cast<std::size_t>(in_.gcount());
    return true;
  }

 private:
  std::ifstream in_;
  fs::path path_;
};

class HostSink final : public platform::seven_zip::ArchiveSink {
 public:
  explicit HostSink(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc), path_(path) {}
  bool ok() const { return static_cast<bool>(out_); }
  bool Write(const void* data, std::size_t size, ArchiveError* error) override {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_) {
      *error = ArchiveError{ERROR_WRITE_FAULT, "cannot write " + path_.string()};
      return false;
    }
    return true;
  }
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, ArchiveError* error) override {
    const auto end = out_.tellp();
    out_.seekp(static_cast<std::streamoff>(offset));
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out_.seekp(end);
    if (!out_) {
      *error = ArchiveError{ERROR_WRITE_FAULT, "cannot write " + path_.string()};
      return false;
    }
    return true;
  }
  bool Close() {
    out_.close();
    return !out_.fail();
  }

 private:
  std::ofstream out_;
  fs::path path_;
};

std::int64_t Modified(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

// The items below `folder`, each folder before what it holds, names sorted.
ArchiveError Collect(const fs::path& folder, const std::string& prefix, std::vector<platform::seven_zip::PackItem>* items) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return ArchiveError{ERROR_PATH_NOT_FOUND, "cannot list " + folder.string() + ": " + ec.message()};
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const fs::path path = entry.path();
    std::string name = prefix + path.filename().string();
    fs::file_status status = entry.symlink_status();
    platform::seven_zip::PackItem item;
    item.name = name;
    item.modified = Modified(path);
    if (fs::is_symlink(status)) return ArchiveError{ERROR_NOT_SUPPORTED, "symbolic link refused: " + path.string()};
    if (fs::is_directory(status)) {
      item.folder = true;
      item.permissions = 0755;
      items->push_back(item);
      if (auto e = Collect(path, name + "/", items)) return e;
      continue;
    }
    if (!fs::is_regular_file(status)) return ArchiveError{ERROR_NOT_SUPPORTED, "special file refused: " + path.string()};
    item.size = entry.file_size();
    item.permissions = (status.permissions() & fs::perms::owner_exec) != fs::perms::none ? 0755 : 0644;
    item.open = [path](ArchiveError* error) -> std::unique_ptr<platform::seven_zip::ItemReader> {
      auto reader = std::make_unique<HostReader>(path);
      if (!reader->ok()) {
        *error = ArchiveError{ERROR_FILE_NOT_FOUND, "cannot open " + path.string()};
        return nullptr;
      }
      return reader;
    };
    items->push_back(std::move(item));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: vpack FOLDER ARCHIVE.7z\n"
                 "  packs everything inside FOLDER (a host path) into ARCHIVE.7z (a host path)\n");
    return 2;
  }
  fs::path folder = argv[1];
  fs::path archive = argv[2];
  if (!fs::is_directory(folder)) {
    std::fprintf(stderr, "vpack: %s is not a folder\n", folder.c_str());
    return 2;
  }
  std::vector<platform::seven_zip::PackItem> items;
  ArchiveError error = Collect(folder, "", &items);
  if (!error) {
    HostSink sink(archive);
    if (!sink.ok()) {
      error = ArchiveError{ERROR_PATH_NOT_FOUND, "cannot create " + archive.string()};
    } else {
      error = platform::seven_zip::WriteArchive(items, sink);
      if (!sink.Close() && !error) error = ArchiveError{ERROR_WRITE_FAULT, "cannot write " + archive.string()};
      if (error) {
        std::error_code ec;
        fs::remove(archive, ec);
      }
    }
  }
  if (error) {
    std::fprintf(stderr, "vpack: %s (error %u)\n", error.message.c_str(), error.code);
    return 1;
  }
  return 0;
}
