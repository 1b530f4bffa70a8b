// The product's fixed registry keys and Windows paths, as the tests of
// several suites check them.
#pragma once

namespace testsupport {

inline constexpr wchar_t kProductKey[] = L"SOFTWARE\\Morvane\\Veltris";
inline constexpr wchar_t kAppKey[] = L"SOFTWARE\\Morvane\\Veltris\\Veltris";
inline constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Veltris";
// The installer as a user downloads it, and its log.
inline constexpr wchar_t kInstaller[] = L"C:\\Users\\User\\Downloads\\VeltrisInstaller.exe";
inline constexpr wchar_t kLog[] = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\veltris_install.log";

}  // namespace testsupport
