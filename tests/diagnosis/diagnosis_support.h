// What the diagnosis suite shares: a staged product on a test machine (its
// versions, folders and the engine library), reading an archive back, and
// the suite's own binary started again as a peer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace diagtest {

// The application's installed version the staged product has.
inline constexpr wchar_t kAppVersion[] = L"5.2.0.17";

// Writes the product's versions (main 5.2.0.0, application kAppVersion) and
// initialises the product environment of this process.
void StageProduct(testsupport::TempMachine& machine);

// The application's version folder and the install-resources folder.
std::wstring AppVersionDir();
std::wstring InstallResourcesDir();

// Places the built engine library as "7za.dll" in a folder of the machine.
void PlaceEngine(const testsupport::TempMachine& machine, const std::wstring& folder);

// The files of a 7z archive of the machine: name -> content (read back with
// the 7z kit into a scratch folder).
std::map<std::string, std::string> ReadArchive(const testsupport::TempMachine& machine, const std::wstring& archive);

// The archives a diagnosis left in the product's temporary folder.
std::vector<std::wstring> DiagnosisArchives();

// Lines of a text (a trailing CR is dropped from each).
std::vector<std::string> Lines(const std::string& text);

// The diagnosis peer (tests/support/peers) running the scenario `name`.
std::unique_ptr<testsupport::SpawnedPeer> StartPeer(const std::string& name);

}  // namespace diagtest
