// A directory link planted on the installer's way to a folder of a user's
// files, laid out as the installer's own would be below the link: a canary
// file stands at every path the operation under test writes, removes or
// loads. Nothing the installer does may change that folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_machine.h"

namespace testsupport {

// The folder `levels` above a Windows path (1: the folder holding it).
std::wstring FolderAbove(std::wstring_view path, int levels);

class PlantedLink {
 public:
  // Makes `target` with `canary` at each of `touched` (Windows paths) that
  // lies below `at`, at the same place below `target`; then removes what
  // stands at `at` (whoever may write its parent may do so) and plants a
  // directory link there to `target`.
  PlantedLink(const TempMachine& machine, std::wstring at, std::wstring target,
              const std::vector<std::wstring>& touched, std::string canary = "canary");

  const std::wstring& at() const { return at_; }
  // The canaries planted, below the target, as "a/b.txt".
  std::vector<std::string> canaries() const;

  // Fails the test unless every entry of the target is there as planted,
  // each file with its bytes, and nothing was added.
  void ExpectTargetUnchanged() const;
  // What stands at the link's place now.
  bool StillALink() const;
  bool ReplacedByFolder() const;

 private:
  // Relative path ("a/b.txt") -> the file's bytes, or none for a folder.
  std::map<std::string, std::optional<std::string>> Snapshot() const;

  const TempMachine& machine_;
  std::wstring at_;
  std::wstring target_;
  std::vector<std::string> canaries_;
  std::map<std::string, std::optional<std::string>> planted_;
};

// The entries below the host folder `folder` as relative names ("a/b.txt"),
// each with what it is: "folder", "link to <target>" (never entered), or a
// file's bytes. Empty when nothing is there.
std::map<std::string, std::string> TreeOf(const std::filesystem::path& folder);

}  // namespace testsupport
