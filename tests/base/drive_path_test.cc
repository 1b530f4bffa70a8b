#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/drive_path.h"
#include "base/windows_path.h"
#include "platform/text.h"

namespace {

// The one form a path takes where it enters the walks: every way of writing
// a drive path (other separators, a device prefix, separators at its end,
// "." and "..") gives the same form, ".." stopping at the drive's root; a
// text that names no absolute drive path gives none.
TEST(DrivePathTest, EveryWayOfWritingAPathTakesOneForm) {
  for (const std::wstring form : {L"C:\\", L"C:\\Program Files\\Morvane", L"D:\\Apps\\VeltrisData"}) {
    const std::wstring inner = form.size() == 3 ? form.substr(0, 2) : form;  // without a separator at its end
    const std::wstring above_root = form.substr(0, 2) + L"\\..\\..\\" + form.substr(3);
    std::wstring slashes = form;
    std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
    for (const std::wstring& written : {form, slashes, L"\\\\?\\" + form, L"\\\\.\\" + form, inner + L"\\\\",
                                        inner + L"\\.\\", inner + L"\\Veltris\\..", above_root}) {
      EXPECT_EQ(DrivePath::Of(written).text(), form) << platform::WideToUtf8(written);
    }
  }
  for (const wchar_t* none : {L"", L"c:", L"C:Morvane", L"Apps\\Veltris", L"\\Apps", L"\\\\server\\share\\x"}) {
    EXPECT_TRUE(DrivePath::Of(none).empty()) << platform::WideToUtf8(none);
  }
}

// A device path names a device, not a folder of a drive: no drive path, and
// never one relative to the current folder ("GLOBALROOT\\...") nor one that
// climbs from the device's name to a drive's.
TEST(DrivePathTest, ADevicePathIsNoDrivePath) {
  for (const wchar_t* device :
       {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\Temp", L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume2\\Temp",
        L"\\\\.\\HarddiskVolume2\\Temp", L"//?/GLOBALROOT/Device/HarddiskVolume2/Temp",
        L"\\\\?\\Volume{3e5a1c2b-0000-0000-0000-100000000000}\\Temp", L"\\\\?\\GLOBALROOT\\..\\C:\\Temp",
        L"\\??\\C:\\Temp", L"\\??\\GLOBALROOT\\Device\\HarddiskVolume2\\Temp"}) {
    EXPECT_TRUE(DrivePath::Of(device).empty()) << platform::WideToUtf8(device);
    const std::wstring normal = NormalizeDevicePath(device);
    EXPECT_TRUE(normal.rfind(L"\\\\", 0) == 0 || normal.rfind(L"\\??\\", 0) == 0) << platform::WideToUtf8(normal);
  }
  EXPECT_EQ(NormalizeDevicePath(L"\\\\?\\C:\\Temp\\.\\x"), L"C:\\Temp\\x");
}

TEST(DrivePathTest, ItsPartsAndWhatItHolds) {
  const DrivePath path = DrivePath::Of(L"D:\\Program Files\\Morvane\\Veltris");
  EXPECT_EQ(path.DriveRoot().text(), L"D:\\");
  EXPECT_EQ(path.Parent().text(), L"D:\\Program Files\\Morvane");
  EXPECT_EQ(DrivePath::Of(L"D:\\Apps").Parent().text(), L"D:\\");
  EXPECT_EQ(path.DriveRoot().Parent().text(), L"D:\\");
  EXPECT_EQ(path.DriveRoot().Child(L"Apps").text(), L"D:\\Apps");
  EXPECT_EQ(path.Child(L"Application").text(), L"D:\\Program Files\\Morvane\\Veltris\\Application");

  EXPECT_TRUE(DrivePath::Of(L"d:\\program files").Holds(path));
  EXPECT_TRUE(path.DriveRoot().Holds(path));
  EXPECT_TRUE(path.Holds(path));
  EXPECT_FALSE(DrivePath::Of(L"D:\\Program").Holds(path)) << "a name that only begins alike";
  EXPECT_FALSE(path.Holds(path.Parent()));
  EXPECT_FALSE(DrivePath().Holds(path));
  EXPECT_TRUE(DrivePath::Of(L"d:\\PROGRAM FILES\\morvane\\veltris") == path);

  std::vector<std::wstring> below;
  for (const DrivePath& component : path.ComponentsBelow(DrivePath::Of(L"D:\\Program Files"))) {
    below.push_back(component.text());
  }
  EXPECT_EQ(below, (std::vector<std::wstring>{L"D:\\Program Files\\Morvane", L"D:\\Program Files\\Morvane\\Veltris"}));
  EXPECT_EQ(path.ComponentsBelow(path.DriveRoot()).size(), 3u);
  EXPECT_TRUE(path.ComponentsBelow(path).empty());
  EXPECT_TRUE(path.ComponentsBelow(DrivePath::Of(L"C:\\")).empty());
}

}  // namespace
