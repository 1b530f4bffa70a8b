// "Version" texts that any program of the user can write under HKCU, and the
// folder each would name if it were pasted into the application's version
// folder below the default install root. The tests of every place that starts,
// loads, registers or makes something in the version folder run through them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr wchar_t kDefaultApplicationFolder[] = L"C:\\Program Files\\Morvane\\Veltris\\Application";

struct ForeignVersion {
  const char* name;
  const wchar_t* text;    // the HKCU "Version" text
  const wchar_t* folder;  // what it would name as a version folder
  // Whether a user's program could put a program there (no: the folder is
  // in C:\Windows, where only something made by the installer could appear).
  bool user_can_plant;
};

inline constexpr ForeignVersion kForeignVersions[] = {
    {"UsersFolder", L"..\\..\\..\\..\\Users\\User\\AppData\\Local\\evil", L"C:\\Users\\User\\AppData\\Local\\evil",
     true},
    {"System32", L"..\\..\\..\\..\\Windows\\System32\\x", L"C:\\Windows\\System32\\x", false},
    {"NoVersion", L"abc", L"C:\\Program Files\\Morvane\\Veltris\\Application\\abc", true},
};

// The rows of a consumer's table: the foreign texts, each on a fresh machine
// (nothing in HKLM: the run is the one without an HKCU value, version
// "1.0.0.0") and on a product an administrator installed (HKLM "3.1.0.0");
// and a real HKCU version, which is taken before HKLM's as before.
struct VersionRow {
  std::string name;
  std::wstring user_text;     // HKCU "Version"
  std::wstring machine_text;  // HKLM "Version"; empty: none
  std::wstring used;          // the version whose folder the run uses
  const ForeignVersion* foreign = nullptr;
};

inline void PrintTo(const VersionRow& row, std::ostream* os) { *os << row.name; }

inline std::vector<VersionRow> VersionRows() {
  std::vector<VersionRow> rows;
  for (const ForeignVersion& f : kForeignVersions) {
    rows.push_back({std::string(f.name) + "_FreshMachine", f.text, L"", L"1.0.0.0", &f});
    rows.push_back({std::string(f.name) + "_Installed", f.text, L"3.1.0.0", L"3.1.0.0", &f});
  }
  rows.push_back({"RealUserVersion", L"3.2.0.0", L"3.1.0.0", L"3.2.0.0", nullptr});
  return rows;
}

inline std::wstring UsedVersionFolder(const VersionRow& row) {
  return std::wstring(kDefaultApplicationFolder) + L"\\" + row.used;
}

}  // namespace testsupport
