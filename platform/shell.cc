/*
 * Stands in for two shell calls. ShellExecuteExW sorts its target: a URL, an existing document or
 * a folder is only appended to the shell journal. A program name is resolved with FindProgram and
 * started through CreateProcessWithElevation with the caller's parameters, folder and show state.
 * SHChangeNotify appends its event and items to the same journal. Journal writes go through
 * AppendJournal, one JSON line each under an exclusive lock, and failures go through Fail, which
 * fills hInstApp and the last error together.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cwctype>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/search_path.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// "scheme:rest" with a scheme of two or more characters (one letter and a
// colon is a drive).
bool IsUrl(std::wstring_view file) {
  size_t colon = file.find(L':');
  if (colon == std::wstring_view::npos || colon < 2) return false;
  if (!std::iswalpha(file[0])) return false;
  for (size_t k = 0; k < colon; ++k) {
    wchar_t c = file[k];
    // The c > 0x7F test keeps letters that iswalnum accepts outside ASCII out of a scheme.
    if (!(std::iswalnum(c) || c == L'+' || c == L'-' || c == L'.') || c > 0x7F) return false;
  }
  return true;
}

bool IsProgramName(std::wstring_view file) {
  // A name without an extension counts as a program; otherwise only the four extensions below
  // match, in any case, so "Setup.EXE" is a program and "notes.txt" is not.
  if (!HasExtension(file)) return true;
  size_t dot = file.rfind(L'.');
  std::wstring_view ext = file.substr(dot);
  for (const wchar_t* p : {L".exe", L".com", L".bat", L".cmd"}) {
    if (EqualsNoCase(ext, p)) return true;
  }
  return false;
}

bool AppendJournal(const nlohmann::json& entry) {
  std::string line = entry.dump() + "\n";
  // O_APPEND puts each write at the file's end; a failed open, or a write that puts fewer bytes
  // than the line, returns false.
  int fd = ::open(ShellJournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);  // whole lines, even from several processes
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return ok;
}

BOOL Fail(SHELLEXECUTEINFOW* info, DWORD error) {
  // Only these three errors get their own hInstApp code. Any other, such as ERROR_NO_ASSOCIATION
  // or a CreateProcess error, shows as SE_ERR_NOASSOC, while the last error keeps the exact code.
  std::intptr_t inst = error == ERROR_FILE_NOT_FOUND   ? SE_ERR_FNF
                       : error == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF
                       : error == ERROR_ACCESS_DENIED  ? SE_ERR_ACCESSDENIED
                                                       : SE_ERR_NOASSOC;
  info->hInstApp = reinterpret_cast<HINSTANCE>(inst);
  SetLastError(error);
  return FALSE;
}

std::wstring Text(const wchar_t* p) { return p ? std::wstring(p) : std::wstring(); }

}  // namespace

fs::path ShellJournalPath() { return MachineRoot() / "shell_journal.jsonl"; }

void SHChangeNotify(LONG event_id, UINT flags, const void* item1, const void* item2) {
  // Items are written by the kind in the low byte of flags: wide texts as they are, ANSI texts
  // through the CP_ACP code page, and a DWORD as the number it points at. ID lists, other kinds
  // and null pointers become JSON null.
  auto item = [flags](const void* p) -> nlohmann::json {
    if (p == nullptr) return nullptr;
    switch (flags & SHCNF_TYPE) {
      case SHCNF_PATHW:
      case SHCNF_PRINTERW:
        return WideToUtf8(static_cast<const wchar_t*>(p));
      case SHCNF_PATHA:
      case SHCNF_PRINTERA:
        return WideToUtf8(MultiByteToWide(static_cast<const char*>(p), CP_ACP));
      case SHCNF_DWORD:
        return *static_cast<const DWORD*>(p);
      default:
        return nullptr;
    }
  };
  AppendJournal({{"call", "SHChangeNotify"},
                 {"event_id", static_cast<std::uint32_t>(event_id)},
                 {"flags", flags},
                 {"item1", item(item1)},
                 {"item2", item(item2)},
                 {"process_id", GetCurrentProcessId()},
                 {"time", FileTimeNow()}});
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW) || info->lpFile == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared first, so hProcess is null on every failure and for every journal-only target.
  info->hProcess = nullptr;
  const std::wstring verb = Text(info->lpVerb);
  const std::wstring file = Text(info->lpFile);
  const std::wstring parameters = Text(info->lpParameters);
  const std::wstring directory = Text(info->lpDirectory);
  if (file.empty()) return Fail(info, ERROR_FILE_NOT_FOUND);

  auto record = [&](const std::wstring& target) -> BOOL {
    // An empty verb is written as "open". A journal that cannot be written fails the call with
    // ERROR_ACCESS_DENIED; success sets hInstApp to 42, a value above 32, which shell callers take
    // as success.
    nlohmann::json entry{{"verb", WideToUtf8(verb.empty() ? L"open" : verb)},
                         {"file", WideToUtf8(target)},
                         {"parameters", WideToUtf8(parameters)},
                         {"directory", WideToUtf8(directory)},
                         {"show", info->nShow},
                         {"process_id", GetCurrentProcessId()},
                         {"time", FileTimeNow()}};
    if (!AppendJournal(entry)) return Fail(info, ERROR_ACCESS_DENIED);
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(42));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  };

  if (IsUrl(file)) return record(file);

  // A relative name is looked for in the given folder first.
  std::wstring target = file;
  // Only a name without a folder part is joined. "C:\Docs" and "a.txt" give "C:\Docs\a.txt" when
  // that file exists. "tool" also matches "tool.exe", but target keeps the name without the added
  // extension. If neither exists, target stays the bare name.
  if (!directory.empty() && !HasFolderPart(file)) {
    std::wstring in_dir = directory;
    if (in_dir.back() != L'\\' && in_dir.back() != L'/') in_dir.push_back(L'\\');
    in_dir += file;
    if (IsExistingFile(in_dir) || (!HasExtension(file) && IsExistingFile(in_dir + L".exe"))) target = in_dir;
  }

  if (!IsProgramName(target)) {
    auto host = HostPath(target);
    std::error_code ec;
    if (!host || !fs::exists(*host, ec)) return Fail(info, ERROR_FILE_NOT_FOUND);
    return record(DiskSpelling(target));
  }
  // A program-like name that is a host folder, such as a folder without an extension, is recorded
  // instead of run.
  if (auto host = HostPath(target); host && std::filesystem::is_directory(*host)) return record(DiskSpelling(target));

  ChildElevation elevation = ChildElevation::kInherit;
  // Verbs matter only from here, because documents, folders and URLs were recorded above whatever
  // the verb.
  if (EqualsNoCase(verb, L"runas")) {
    elevation = ChildElevation::kElevated;
  } else if (!verb.empty() && !EqualsNoCase(verb, L"open")) {
    return Fail(info, ERROR_NO_ASSOCIATION);
  }
  DWORD error = 0;
  // The name is passed quoted so a path with spaces is read as one program; FindProgram's error
  // code becomes the call's error.
  auto program = FindProgram(nullptr, (L"\"" + target + L"\"").c_str(), &error);
  if (!program) return Fail(info, error);
  std::wstring line = BuildCommandLine({*program});
  if (!parameters.empty()) line += L" " + parameters;
  STARTUPINFOW si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = static_cast<WORD>(info->nShow);
  PROCESS_INFORMATION pi;
  if (!CreateProcessWithElevation(elevation, program->c_str(), line.c_str(), FALSE, 0, nullptr,
                                  directory.empty() ? nullptr : directory.c_str(), &si, &pi)) {
    return Fail(info, GetLastError());
  }
  CloseHandle(pi.hThread);
  // The thread handle is never handed out. The process handle goes to the caller, who then must
  // close it, only with SEE_MASK_NOCLOSEPROCESS.
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
    info->hProcess = pi.hProcess;
  } else {
    CloseHandle(pi.hProcess);
  }
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(42));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace platform
