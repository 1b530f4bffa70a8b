#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/drive_path.h"
#include "platform/text.h"

namespace {

// The one form a path takes where it enters the walks: what a text becomes,
// and what names no absolute drive path.
TEST(DrivePathTest, ATextTakesTheOneFormOrNone) {
  const struct {
    const wchar_t* text;
    const wchar_t* form;  // empty: no drive path
  } cases[] = {
      {L"C:\\Program Files\\Morvane", L"C:\\Program Files\\Morvane"},
      {L"C:/Program Files//Morvane\\", L"C:\\Program Files\\Morvane"},
      {L"\\\\?\\D:\\Apps\\.\\Veltris\\..\\VeltrisData", L"D:\\Apps\\VeltrisData"},
      {L"C:\\..\\..\\Windows", L"C:\\Windows"},
      {L"C:\\", L"C:\\"},
      {L"c:", L""},
      {L"Apps\\Veltris", L""},
      {L"\\\\server\\share\\x", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DrivePath::Of(c.text).text(), c.form) << platform::WideToUtf8(c.text);
  }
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
