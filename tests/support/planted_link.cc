/*
 * Plants a directory link at `at` that points to a target folder holding canary files, and later
 * checks that nothing the code under test did reached that folder. The constructor builds the
 * target, records a snapshot of it in planted_, and only then swaps `at` for the link.
 * ExpectTargetUnchanged compares a fresh Snapshot against planted_, so it must run after the
 * operation under test. TreeOf is a separate walker that lists a host folder without following
 * links.
 */
#include "tests/support/planted_link.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/host_files.h"

namespace fs = std::filesystem;

namespace testsupport {
namespace {

// generic_string uses '/' as the separator, so names read "a/b.txt" whatever the host's native
// separator.
std::string Narrow(const fs::path& relative) { return relative.generic_string(); }

}  // namespace

// Each level cuts at the last backslash: "C:\a\b.txt" gives "C:\a" at 1 and "C:" at 2, and an
// empty string at 3, when no backslash is left.
std::wstring FolderAbove(std::wstring_view path, int levels) {
  std::wstring folder(path);
  for (int i = 0; i < levels; ++i) {
    const std::size_t slash = folder.find_last_of(L'\\');
    if (slash == std::wstring::npos) return std::wstring();
    folder.resize(slash);
  }
  return folder;
}

PlantedLink::PlantedLink(const TempMachine& machine, std::wstring at, std::wstring target,
                         const std::vector<std::wstring>& touched, std::string canary)
    : machine_(machine), at_(std::move(at)), target_(std::move(target)) {
  // The trailing backslash means only paths strictly below at_ qualify: at_ itself and siblings
  // such as at_ + "x" are skipped.
  const std::wstring prefix = at_ + L"\\";
  for (const std::wstring& path : touched) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::wstring below = path.substr(prefix.size());
    machine_.WriteFile(target_ + L"\\" + below, canary);
    canaries_.push_back(Narrow(machine_.Host(target_ + L"\\" + below).lexically_relative(machine_.Host(target_))));
  }
  // The target is created even when no touched path lies below at_, so it always exists as a
  // folder to snapshot and link to.
  fs::create_directories(machine_.Host(target_));
  // The snapshot is taken before the link exists, so it records exactly what was planted.
  planted_ = Snapshot();
  const fs::path link = machine_.Host(at_);
  // Whatever stands at at_ (a file, folder or earlier link) is cleared first, since creating the
  // link fails on an existing path.
  fs::remove_all(link);
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(machine_.Host(target_), link);
}

std::vector<std::string> PlantedLink::canaries() const { return canaries_; }

std::map<std::string, std::optional<std::string>> PlantedLink::Snapshot() const {
  std::map<std::string, std::optional<std::string>> entries;
  const fs::path root = machine_.Host(target_);
  std::error_code error;
  // The error_code form makes a root that cannot be opened give an empty map instead of throwing.
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    const std::string name = Narrow(entry.path().lexically_relative(root));
    // Links and folders are stored as nullopt, so their presence is checked but not their
    // contents.
    if (entry.is_symlink() || !entry.is_regular_file()) {
      entries[name] = std::nullopt;
      continue;
    }
    entries[name] = Slurp(entry.path());
  }
  return entries;
}

void PlantedLink::ExpectTargetUnchanged() const {
  // symlink_status is used so a target swapped for a link counts as a failure instead of being
  // followed.
  if (fs::symlink_status(machine_.Host(target_)).type() != fs::file_type::directory) {
    ADD_FAILURE() << "the link's target is no longer a folder";
    return;
  }
  const auto now = Snapshot();
  for (const auto& [name, bytes] : planted_) {
    const auto found = now.find(name);
    if (found == now.end()) {
      ADD_FAILURE() << "gone from the link's target: " << name;
    } else if (found->second != bytes) {
      ADD_FAILURE() << "changed in the link's target: " << name;
    }
  }
  for (const auto& entry : now) {
    if (planted_.count(entry.first) == 0) ADD_FAILURE() << "added to the link's target: " << entry.first;
  }
}

bool PlantedLink::StillALink() const { return fs::is_symlink(machine_.Host(at_)); }

bool PlantedLink::ReplacedByFolder() const {
  return fs::symlink_status(machine_.Host(at_)).type() == fs::file_type::directory;
}

std::map<std::string, std::string> TreeOf(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  // A missing folder gives an empty map instead of an iterator error.
  if (!fs::exists(fs::symlink_status(folder))) return tree;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), folder).generic_string();
    const fs::file_status status = fs::symlink_status(it->path());
    if (fs::is_symlink(status)) {
      tree[name] = "link to " + fs::read_symlink(it->path()).generic_string();
      // A link's target is never walked, so the tree lists only what lies below `folder` itself.
      it.disable_recursion_pending();
    } else if (fs::is_directory(status)) {
      tree[name] = "folder";
    } else {
      tree[name] = Slurp(it->path());
    }
  }
  return tree;
}

}  // namespace testsupport
