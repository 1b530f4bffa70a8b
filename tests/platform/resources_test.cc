/*
 * Checks the platform's Windows-style resource calls against resources the build embeds in this
 * test program. A lookup runs FindResourceW for a handle, then LoadResource and LockResource for
 * the bytes and SizeofResource for their length; Bytes wraps that chain. The tests cover matching
 * names and types by number, by "#n" text and by text in any case, the error code each kind of
 * miss leaves, finding the module that holds an address, a large resource, handles that did not
 * come from FindResourceW, and an icon file split into a group and its images.
 */
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/resources.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"

// The build embeds these into this test program (tests/CMakeLists.txt):
//   ZIPRES 102 hello.txt, CUSTOM 103 a 3 MiB file, RT_RCDATA "Config.Json",
//   type 7 id 42 hello.txt, ICON 101 test.ico.

namespace {

// Returns the resource's bytes, or the text "<not found>" when the lookup fails. A miss then
// compares unequal to any expected content instead of stopping the test.
std::string Bytes(HMODULE module, const wchar_t* name, const wchar_t* type) {
  HRSRC r = platform::FindResourceW(module, name, type);
  if (r == nullptr) return "<not found>";
  HGLOBAL g = platform::LoadResource(module, r);
  const char* p = static_cast<const char*>(platform::LockResource(g));
  return std::string(p, platform::SizeofResource(module, r));
}

// Reads a file from the source tree, so the test can compare it with what the build embedded.
std::string ReadSourceFile(const std::string& relative) {
  return testsupport::Slurp(std::string(TEST_SOURCE_DIR) + "/" + relative);
}

TEST(ResourcesTest, FoundByNumberOrTextAsWindowsFindsThem) {
  const std::string hello = "hello resource\n";
  const std::string config = "{\"k\":\"v\"}";
  struct Case {
    const wchar_t* name;
    const wchar_t* type;
    std::string want;
  };
  // Each row reaches the same resource in a different spelling. A number may be given by
  // MAKEINTRESOURCEW or as "#" followed by digits, and text names and types match in any case.
  // RT_RCDATA, "#10" and MAKEINTRESOURCEW(10) all name the same type.
  const Case cases[] = {
      {MAKEINTRESOURCEW(102), L"ZIPRES", hello},
      {MAKEINTRESOURCEW(102), L"zipres", hello},
      {L"#102", L"ZipRes", hello},
      {L"Config.Json", RT_RCDATA, config},
      {L"CONFIG.JSON", L"#10", config},
      {L"config.json", MAKEINTRESOURCEW(10), config},
      {MAKEINTRESOURCEW(42), MAKEINTRESOURCEW(7), hello},
      {L"#42", L"#7", hello},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the numeric id when the name is an integer resource
    // (IS_INTRESOURCE), and with "text" otherwise.
    SCOPED_TRACE(IS_INTRESOURCE(c.name) ? std::to_string(reinterpret_cast<std::uintptr_t>(c.name)) : "text");
    EXPECT_EQ(Bytes(nullptr, c.name, c.type), c.want);
  }
}

TEST(ResourcesTest, MissingTypeOrNameFailsWithItsCode) {
  struct Case {
    const wchar_t* name;
    const wchar_t* type;
    DWORD error;
  };
  // A type that is not there gives the type error even when the name exists under another type.
  // The name error comes only when the type is present but has no such name. "102" without "#" is
  // a plain text name, and "#" alone has no digits.
  const Case cases[] = {
      {MAKEINTRESOURCEW(102), L"NOPE", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {MAKEINTRESOURCEW(102), RT_BITMAP, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {MAKEINTRESOURCEW(999), L"ZIPRES", ERROR_RESOURCE_NAME_NOT_FOUND},
      {L"102", L"ZIPRES", ERROR_RESOURCE_NAME_NOT_FOUND},  // a text, not the number
      {L"#", L"ZIPRES", ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCEW(1), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
      {L"config.json", L"RT_RCDATA", ERROR_RESOURCE_TYPE_NOT_FOUND},  // the text, not RT_RCDATA
  };
  for (const auto& c : cases) {
    // Cleared first, so the code read next comes from this call and not from an earlier case.
    platform::SetLastError(0);
    EXPECT_EQ(platform::FindResourceW(nullptr, c.name, c.type), nullptr);
    EXPECT_EQ(platform::GetLastError(), c.error);
  }
}

TEST(ResourcesTest, ModulesHoldTheirOwnResources) {
  // The module holding one of this program's own functions is this program. Resources found
  // through it are the same ones found with nullptr.
  HMODULE self = platform::ModuleOfAddress(reinterpret_cast<const void*>(&ReadSourceFile));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Bytes(self, MAKEINTRESOURCEW(102), L"ZIPRES"), "hello resource\n");

  // libc holds no resources of ours. (A function no sanitizer intercepts:
  // an intercepted one, such as strlen, lies in the program itself.)
  HMODULE libc = platform::ModuleOfAddress(reinterpret_cast<const void*>(&gnu_get_libc_version));
  ASSERT_NE(libc, nullptr);
  ASSERT_NE(libc, self);
  // For a module that holds no resource data at all, the error is ERROR_RESOURCE_DATA_NOT_FOUND,
  // not the type or name error.
  EXPECT_EQ(platform::FindResourceW(libc, MAKEINTRESOURCEW(102), L"ZIPRES"), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

TEST(ResourcesTest, LargeResourceIsWholeAndFollowedByAZero) {
  HRSRC r = platform::FindResourceW(nullptr, MAKEINTRESOURCEW(103), L"CUSTOM");
  ASSERT_NE(r, nullptr);
  DWORD size = platform::SizeofResource(nullptr, r);
  // 3 MiB is 3145728 bytes.
  ASSERT_EQ(size, 3u * 1024 * 1024);
  auto* p = static_cast<const unsigned char*>(platform::LockResource(platform::LoadResource(nullptr, r)));
  ASSERT_NE(p, nullptr);
  const char* pattern = "0123456789abcdef";
  // The data repeats its 16-character pattern, so byte i is pattern[i % 16]. For example, size / 2
  // + 3 = 1572867 gives '3', and size - 1 = 3145727 gives 'f'.
  for (DWORD i : {0u, 1u, 15u, 16u, size / 2 + 3, size - 1}) {
    EXPECT_EQ(p[i], static_cast<unsigned char>(pattern[i % 16])) << i;
  }
  // Reads one byte past the resource; the test expects a zero there.
  EXPECT_EQ(p[size], 0);
  // Looking up the same resource again returns the same handle value.
  EXPECT_EQ(platform::FindResourceW(nullptr, MAKEINTRESOURCEW(103), L"CUSTOM"), r);
}

TEST(ResourcesTest, ForeignHandlesAreRefused) {
  int not_a_resource = 0;
  platform::SetLastError(0);
  // A pointer to a local int is not a resource handle: LoadResource returns nullptr and sets
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(platform::LoadResource(nullptr, &not_a_resource), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  platform::SetLastError(0);
  EXPECT_EQ(platform::SizeofResource(nullptr, nullptr), 0u);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  // A null name is refused as well; this check does not test the error code.
  EXPECT_EQ(platform::FindResourceW(nullptr, nullptr, L"ZIPRES"), nullptr);
}

// An icon file goes in as Windows' resource compiler puts it: a group
// resource whose 14-byte entries name RT_ICON images; put back together, the
// images and the group give the file again.
TEST(ResourcesTest, IconFileBecomesGroupAndImages) {
  // The group starts with a 6-byte header whose WORD at offset 4 is the image count. Each 14-byte
  // entry ends with a WORD holding its RT_ICON id.
  std::string group = Bytes(nullptr, MAKEINTRESOURCEW(101), RT_GROUP_ICON);
  ASSERT_GE(group.size(), 6u);
  // Reads a little-endian 16-bit value. Casting to unsigned char first keeps a negative char from
  // spreading its sign bits.
  auto word = [](const std::string& s, std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[at])) |
           (static_cast<unsigned>(static_cast<unsigned char>(s[at + 1])) << 8);
  };
  unsigned count = word(group, 4);
  ASSERT_EQ(count, 2u);
  // With two images the group must be 6 + 14 * 2 = 34 bytes.
  ASSERT_EQ(group.size(), 6u + 14u * count);

  std::string file = group.substr(0, 6);
  std::string images;
  // In the .ico file each directory entry is 16 bytes, so the first image starts at 6 + 16 * 2 =
  // 38.
  std::size_t offset = 6 + 16 * count;
  for (unsigned i = 0; i < count; ++i) {
    std::string entry = group.substr(6 + 14 * i, 14);
    unsigned id = word(entry, 12);
    // The image ids are expected to be 1 and 2, in entry order.
    EXPECT_EQ(id, i + 1);
    std::string image = Bytes(nullptr, MAKEINTRESOURCEW(static_cast<WORD>(id)), RT_ICON);
    ASSERT_NE(image, "<not found>");
    // The first 12 bytes of a group entry match the file's directory entry. The file puts the
    // image's 4-byte offset where the group keeps its 2-byte id.
    file += entry.substr(0, 12);
    // Writes the offset little-endian, lowest byte first.
    for (int b = 0; b < 4; ++b) file.push_back(static_cast<char>((offset >> (8 * b)) & 0xFF));
    offset += image.size();
    images += image;
  }
  file += images;
  EXPECT_EQ(file, ReadSourceFile("tests/platform/data/test.ico"));
}

}  // namespace
