/*
 * Shared helpers for the diagnosis tests. They stage the product's version values in the registry
 * and initialise the process-wide product environment, and they locate the application and
 * install-resources folders. They also place the built engine library at a machine path, extract a
 * 7z archive into a fresh scratch folder for each call, and read every extracted file back. The
 * remaining helpers find diagnosis archives in the temporary folder, split text into lines and
 * start peer scenarios. AppVersionDir reads the same process-wide MultiInst instance that
 * StageProduct initialises.
 */
#include "tests/diagnosis/diagnosis_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hex_text.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/bit7z.h"
#include "platform/paths.h"
#include "src/diagnosis/collection_files.h"
#include "tests/support/host_files.h"

namespace diagtest {

namespace fs = std::filesystem;

void StageProduct(testsupport::TempMachine& machine) {
  (void)machine;
  RegWriteString(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris", L"Version", L"5.2.0.0");
  RegWriteString(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris\\Veltris", L"Version", kAppVersion);
  // The instance is shared by the whole process and is initialised only once, so later tests in
  // the same process reuse it instead of initialising it again.
  if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
}

std::wstring AppVersionDir() { return MultiInst::Instance().ComponentVersionDir(kComponentApplication, false); }

std::wstring InstallResourcesDir() { return TempSubDir(2); }

void PlaceEngine(const testsupport::TempMachine& machine, const std::wstring& folder) {
  // The folder is a path on the test machine; Host maps it to the real file system path where the
  // copy is written.
  fs::path target = machine.Host(diagnosis::JoinPath(folder, L"7za.dll"));
  fs::create_directories(target.parent_path());
  // Overwriting lets repeated calls, such as one per ReadArchive, replace an engine already placed
  // there.
  fs::copy_file(testsupport::BuiltProgram("engine/seven_zip_engine.so"), target, fs::copy_options::overwrite_existing);
}

std::map<std::string, std::string> ReadArchive(const testsupport::TempMachine& machine, const std::wstring& archive) {
  // The counter gives each call its own scratch folder, e.g. C:\ArchiveCheck\1 and then
  // C:\ArchiveCheck\2, so a later read does not pick up files extracted by an earlier call.
  static int round = 0;
  const std::wstring scratch = L"C:\\ArchiveCheck\\" + std::to_wstring(++round);
  PlaceEngine(machine, L"C:\\ArchiveCheck");
  std::map<std::string, std::string> files;
  try {
    // A failure to load the engine or to extract surfaces as an exception; the test is marked
    // failed and an empty map is returned, so callers comparing contents fail instead of crashing.
    bit7z::Bit7zLibrary engine(L"C:\\ArchiveCheck\\7za.dll");
    bit7z::BitExtractor extractor(engine, bit7z::BitFormat::SevenZip);
    extractor.extract(archive, scratch);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the archive does not read back: " << e.what();
    return files;
  }
  const fs::path root = machine.Host(scratch);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Keys are paths relative to the scratch root with forward slashes, so a nested file reads
    // like logs/a.txt.
    files[fs::relative(entry.path(), root).generic_string()] = testsupport::Slurp(entry.path());
  }
  return files;
}

std::vector<std::wstring> DiagnosisArchives() {
  std::vector<std::wstring> archives;
  std::vector<diagnosis::FolderEntry> entries;
  diagnosis::ListFolder(TempSubDir(0), &entries);
  for (const auto& e : entries) {
    // rfind at position 0 is a prefix test; the size check keeps the suffix compare in range for
    // names shorter than ".7z".
    if (e.name.rfind(L"VeltrisDiagnosis-", 0) == 0 && e.name.size() > 3 &&
        e.name.compare(e.name.size() - 3, 3, L".7z") == 0) {
      archives.push_back(e.path);
    }
  }
  return archives;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline splits on LF only, so CRLF text would otherwise keep a CR at the end of each line; a
    // text ending in a newline yields no empty last line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::unique_ptr<testsupport::SpawnedPeer> StartPeer(const std::string& name) {
  return testsupport::StartPeer("diagnosis_peer", {}, {name});
}

}  // namespace diagtest
