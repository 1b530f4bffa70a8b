// What the installer lays down right in its two roots, the install folder and
// the data folder: the one list every writer and reader of those names takes
// them from. Nothing else in the roots is the installer's: the person's
// "UserData" in the install folder, the product's own "app" in the data
// folder and whatever other programs keep there are never moved, renamed or
// made again by it.
//
// In the install folder: the components' folders, as MultiInst::ComponentDir
// places them ("Application", "Image", "ZynEngine", ...). In the data folder:
// "Component" (the components' folders and their archives) and
// "continue_install_task" (the task a later run continues).
#pragma once

#include <string>
#include <vector>

// The components' folders and archives, right in the data folder.
inline constexpr wchar_t kComponentsFolder[] = L"Component";
// The continue-install task's folder, right in the data folder.
inline constexpr wchar_t kContinueInstallTaskFolder[] = L"continue_install_task";

enum class InstallerRoot { kInstall, kData };

// The names the installer lays down right in `root`, each once.
std::vector<std::wstring> InstallersEntries(InstallerRoot root);

// `data_dir`'s components' folder (also the archives' folder).
std::wstring ComponentsFolderIn(const std::wstring& data_dir);
// `data_dir`'s continue-install task folder.
std::wstring ContinueInstallTaskFolderIn(const std::wstring& data_dir);
