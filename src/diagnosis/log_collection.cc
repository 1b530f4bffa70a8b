/*
 * Copies log files of the installer and the product's components into a collection folder, naming
 * each copy with a bracketed prefix followed by its own name, and exports two event logs there.
 * The Collect functions find source locations (version folders, the data root's component tree,
 * fixed paths) and hand them to CopyLogsWithPrefix. That function copies a single file or walks a
 * tree, while CopyLogFileWithPrefix filters by name and kind and does not overwrite. Because an
 * existing target is kept, when two sources yield the same prefixed name the one copied first
 * stays, so the order of calls decides which copy lands in the folder.
 */
#include "src/diagnosis/log_collection.h"

#include <cstdio>
#include <vector>

#include <fmt/xchar.h>

#include "base/hex_text.h"
#include "base/user_folders.h"
#include "common/env/installer_entries.h"
#include "common/env/multi_inst.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/win_error.h"
#include "src/diagnosis/collection_files.h"

using diagnosis::EntryKind;
using diagnosis::FolderEntry;
using diagnosis::JoinPath;

namespace {

// rfind from position 0 compares only at the start: "logcatd_1" starts with "logcatd", "x_logcatd"
// does not.
bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size check keeps the subtraction from wrapping when the tail is longer than the text.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The folders directly inside `folder` whose names are versions.
std::vector<FolderEntry> VersionFolders(const std::wstring& folder) {
  std::vector<FolderEntry> entries, versions;
  // An empty folder, a link on the path or an unreadable listing all give no versions.
  if (folder.empty() || HasLinkOnPath(folder) || !diagnosis::ListFolder(folder, &entries)) return versions;
  for (auto& entry : entries) {
    if (entry.kind == EntryKind::kFolder && IsVersionFolderName(WideToUtf8(entry.name))) versions.push_back(entry);
  }
  return versions;
}

void CollectVersionFolderLogs(const std::wstring& component_dir, const wchar_t* prefix_head,
                              const std::wstring& folder) {
  for (const FolderEntry& version : VersionFolders(component_dir)) {
    CopyLogsWithPrefix(fmt::format(L"[{}-{}]", prefix_head, version.name), JoinPath(version.path, L"logs"), folder);
  }
}

}  // namespace

bool IsVersionFolderName(const std::string& name) {
  int groups = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    // An empty group refuses the name: "", ".1.2.3.4" and "1..2.3" all stop here.
    if (i == start) return false;
    ++groups;
    // Reaching the end is accepted only after exactly four groups; "5.2.0" ends after three and is
    // refused.
    if (i == name.size()) return groups == 4;
    if (name[i] != '.' || groups == 4) return false;
    ++i;
  }
}

bool IsLogFileName(const std::string& name) {
  return EndsWith(name, ".log") || EndsWith(name, ".xlog") || StartsWith(name, "logcatd") ||
         StartsWith(name, "tombstone") || StartsWith(name, "context_menu");
}

void CopyLogFileWithPrefix(const std::wstring& entry_path, const LogCopyTarget& target) {
  const std::wstring name = diagnosis::LastComponent(entry_path);
  // The name is tested first, so an entry with a non-log name is never queried for its kind.
  if (!IsLogFileName(WideToUtf8(name))) return;
  // A taken folder would land beside the files but never in the archive,
  // which holds only the files lying directly in the collection folder; a
  // link is never followed.
  if (diagnosis::EntryKindOf(entry_path) != EntryKind::kFile) return;
  // TRUE makes the copy fail when the target exists; a failed copy is ignored.
  platform::CopyFileW(entry_path.c_str(), JoinPath(target.folder, target.prefix + name).c_str(), TRUE);
}

void CopyLogsWithPrefix(const std::wstring& prefix, const std::wstring& source, const std::wstring& folder) {
  // An empty source or a link anywhere on its path copies nothing.
  if (source.empty() || HasLinkOnPath(source)) return;
  const LogCopyTarget target{folder, prefix};
  switch (diagnosis::EntryKindOf(source)) {
    case EntryKind::kFile:
      CopyLogFileWithPrefix(source, target);
      return;
    case EntryKind::kFolder:
      // Only files reach the filter; the tree's folders are walked but not copied.
      diagnosis::WalkTree(source, [&target](const FolderEntry& entry) {
        if (entry.kind == EntryKind::kFile) CopyLogFileWithPrefix(entry.path, target);
      });
      return;
    // A missing source or any other kind, a link included, copies nothing.
    default:
      return;
  }
}

void CollectVersionLogs(const std::wstring& app_dir, const std::wstring& folder) {
  CollectVersionFolderLogs(app_dir, L"veltris", folder);
}

void CollectOrvilLogs(const std::wstring& folder) {
  CollectVersionFolderLogs(MultiInst::Instance().ComponentDir(kComponentOrvil, false), L"orvil", folder);
}

void CollectZynLogs(const std::wstring& app_dir, const std::wstring& folder) {
  for (const FolderEntry& version : VersionFolders(app_dir)) {
    const std::wstring prefix = fmt::format(L"[zyn-{}]", version.name);
    CopyLogsWithPrefix(prefix, JoinPath(version.path, L"render"), folder);
    std::vector<FolderEntry> files;
    // This version's render folder is already copied; an unlistable version folder only skips its
    // loose files.
    if (!diagnosis::ListFolder(version.path, &files)) continue;
    for (const FolderEntry& file : files) {
      if (file.kind != EntryKind::kFile) continue;
      // These names are compared in the ANSI code page, unlike the UTF-8 checks elsewhere.
      const std::string ansi = WideToAnsi(file.name);
      // Only files lying directly in the version folder are taken: "zyn_core.log" passes,
      // "zyn_core.txt" does not.
      if ((StartsWith(ansi, "zyn") || StartsWith(ansi, "veltris_drv")) && EndsWith(ansi, ".log")) {
        CopyLogsWithPrefix(prefix, file.path, folder);
      }
    }
  }
  // The data folder's logcatd files are taken even when the application folder has no version
  // folders.
  const std::wstring data_app = MultiInst::Instance().DataAppDir(false);
  std::vector<FolderEntry> files;
  if (data_app.empty() || HasLinkOnPath(data_app) || !diagnosis::ListFolder(data_app, &files)) return;
  for (const FolderEntry& file : files) {
    if (file.kind == EntryKind::kFile && StartsWith(WideToUtf8(file.name), "logcatd")) {
      CopyLogsWithPrefix(L"[zyn_android]", file.path, folder);
    }
  }
}

void CollectSetupLogs(const std::wstring& folder) {
  const std::wstring root = ComponentsFolderIn(MultiInst::Instance().DataRoot(false));
  if (HasLinkOnPath(root) || diagnosis::EntryKindOf(root) != EntryKind::kFolder) return;
  // WalkTree reaches folders at every depth, and each is prefixed by its own name only. Two
  // folders of one name therefore share a prefix, and the first copy of a given file name stays.
  diagnosis::WalkTree(root, [&folder](const FolderEntry& entry) {
    if (entry.kind != EntryKind::kFolder) return;
    CopyLogsWithPrefix(fmt::format(L"[setup-{}]", entry.name), JoinPath(entry.path, L"logs"), folder);
  });
}

void CollectTempLogs(const std::wstring& folder) {
  static const struct {
    const wchar_t* file;
    const wchar_t* prefix;
  } kTempLogs[] = {
      {L"uninstall.log", L"[temp-uninstall]"},
      {L"launcher.log", L"[temp-launcher]"},
      {L"veltris_install.log", L"[temp-install]"},
      {L"VeltrisStore_dxdiag.log", L"[temp-dxdiag]"},
      {L"PC_ZQX_SDK.log", L"[temp-PC_ZQX_SDK]"},
      {L"VeltrisVfs.exe.log", L"[temp-vfs]"},
      {L"context_menu_ext.dll.log", L"[temp-win10menu]"},
      {L"PCzqxContextMenu.dll.log", L"[temp-win11menu]"},
      {L"silent_process.log", L"[temp-silent_process]"},
      {L"CEF_Veltris.log", L"[temp-cef]"},
      {L"CEF_VeltrisStore.log", L"[temp-cef]"},
      {L"CEF_VeltrisAiAssistant.log", L"[temp-cef]"},
      {L"VeltrisAiAssistant.log", L"[temp-aiassistant]"},
      {L"VeltrisAiAssistant.bak.log", L"[temp-aiassistant]"},
      {L"VeltrisAiDocSeeker.log", L"[temp-aiassistant]"},
      {L"VeltrisAiDocSeeker.bak.log", L"[temp-aiassistant]"},
      {L"knowledgebase.log", L"[temp-knowledgebase]"},
      {L"remote_opengl_server.log", L"[temp-remote_opengl]"},
      {L"AppletSdkAdapter.log", L"[temp-AppletSdkAdapter]"},
  };
  // The logs lie where their programs write them (the person's temporary
  // folder), not in the installer's own temporary folder.
  const std::wstring temp = ProductLogDir();
  if (temp.empty()) return;
  // Several entries share a prefix, such as the three under "[temp-cef]"; their file names differ,
  // so their targets do not collide.
  for (const auto& log : kTempLogs) CopyLogsWithPrefix(log.prefix, JoinPath(temp, log.file), folder);
}

void ExportEventLogs(const std::wstring& folder) {
  // 259,200,000 ms is 259,200 s, so the filter keeps events created within the last 72 hours of
  // system time.
  static const wchar_t kQuery[] = L"Event[System[TimeCreated[timediff(@SystemTime) <= 259200000]]]";
  for (const wchar_t* channel : {L"Application", L"System"}) {
    const std::wstring target = JoinPath(folder, std::wstring(channel) + L".evtx");
    // The flag names a channel rather than a log file; each export writes <folder>\<channel>.evtx.
    if (!platform::EvtExportLog(nullptr, channel, kQuery, target.c_str(), EvtExportLogChannelPath)) {
      // A failed export is printed with its error code and flushed at once; the other channel is
      // still tried.
      std::printf("EvtExportLog failed for initial export with %lu.\n",
                  static_cast<unsigned long>(platform::GetLastError()));
      std::fflush(stdout);
    }
  }
}

// The fixed sources of a collection, in their order; the temporary folder's
// logs come between the third and the fourth.
void CollectFixedSources(const std::wstring& folder) {
  MultiInst& env = MultiInst::Instance();
  CopyLogsWithPrefix(L"[brix]", JoinPath(env.ComponentVersionDir(kComponentBox, false), L"logs"), folder);
  CopyLogsWithPrefix(L"[image]", JoinPath(env.ComponentDir(kComponentImage, false), L"logs"), folder);
  CopyLogsWithPrefix(L"[zyn]", JoinPath(env.DataAppDir(false), L"logs"), folder);
  CollectTempLogs(folder);
  // The user's temporary folder (the system's, not the product's).
  const std::wstring user_temp = UserTempPath();
  // An empty user temporary path skips the two sources that lie under it, this one and the cloud
  // SDK's.
  if (!user_temp.empty()) CopyLogsWithPrefix(L"[render]", JoinPath(user_temp, L"AndroidEmulator"), folder);
  CopyLogsWithPrefix(L"[zelk]", JoinPath(JoinPath(env.DataRoot(false), L"zelk_data"), L"log"), folder);
  if (!user_temp.empty()) CopyLogsWithPrefix(L"[cloud_sdk]", JoinPath(user_temp, L"qarn_cgsdk"), folder);
  CopyLogsWithPrefix(L"[context_menu]", env.UserDataDir(9, false), folder);
}
