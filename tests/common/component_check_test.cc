// The checks that stand between a component list from the service (or from
// the user-writable OEM store) and the names, digests and addresses the
// install job uses as paths and downloads.
#include <gtest/gtest.h>

#include <string>

#include "base/md5.h"
#include "common/data/client_update_info.h"
#include "common/net/http_request.h"

namespace {

constexpr char kMd5[] = "0123456789abcdefABCDEF0123456789";

// A component name becomes a folder and the archive files beside it: only
// a name that Windows holds as given, as that one entry, passes.
TEST(ComponentCheckTest, NamesPassOnlyAsPlainWindowsFileNames) {
  const std::string longest(kMaxComponentNameLength, 'n');
  const std::string han = "\xe5\xbc\x95";  // one character, three bytes
  std::string han_80, han_81;  // 240 and 243 bytes
  for (int i = 0; i < 80; ++i) han_80 += han;
  han_81 = han_80 + han;
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"app", true},
      {"veltris_engine-5.1.0.1", true},
      {"\xe5\xbc\x95\xe6\x93\x8e", true},  // non-ASCII letters
      {"a.b", true},
      {".hidden", true},
      {" lead", true},      // a leading blank is kept by Windows
      {"CONSOLE", true},    // device names are whole names only
      {"COM10", true},
      {"LPT", true},
      {"nul_x.7z", true},
      {longest, true},
      {longest + "n", false},
      {han_80, true},
      {han_81, false},  // 81 characters, but more bytes than the layout holds
      // Characters Windows does not hold in a name.
      {"vel*tris?main", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?", false},
      {"a*", false},
      {"C:x", false},
      {".a", true},
      {"a b", true},
      {"...", false},
      {" ", false},
      {". .", false},
      {"a.", false},
      {"a ", false},
      {std::string(kMaxComponentNameLength, 'n'), true},
      {std::string(kMaxComponentNameLength + 1, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"..\\..\\Windows", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085, a C1 control
      {"a\xff", false},      // not UTF-8
      {"a\xc0\xaf", false},  // an overlong "/"
      // A trailing dot or blank, which Windows drops.
      {"veltris_main.", false},
      {"veltris_main ", false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {" ", false},
      {". .", false},
      // Reserved device names, alone or with an extension, in any case.
      {"CON", false},
      {"con", false},
      {"Prn", false},
      {"AUX", false},
      {"nul", false},
      {"COM1", false},
      {"com9", false},
      {"LPT1", false},
      {"lpt9", false},
      {"COM0", false},
      {"LPT\xc2\xb9", false},  // LPT with a superscript one
      {"CON.txt", false},
      {"aux.7z", false},
      {"nul.tar.gz", false},
      {"CON .txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainComponentName(c.name), c.plain) << testing::PrintToString(c.name);
}

TEST(ComponentCheckTest, DigestsAreExactly32HexDigitsAndUrlsHttpOrHttps) {
  EXPECT_TRUE(IsMd5HexText(kMd5));
  for (const char* bad : {"", "m", "null", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789abcdef0123456789abcdeg", "../../0123456789abcdef0123456789ab",
                          " 123456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(IsMd5HexText(bad)) << bad;
  }
  for (const char* good : {"https://cdn.example.test/a.7z", "http://cdn.example.test/a.7z", "HTTPS://CDN/a",
                           "https://127.0.0.1:8443/files/a?x=1"}) {
    EXPECT_TRUE(IsHttpUrl(good)) << good;
  }
  for (const char* bad : {"", "u", "cdn.example.test/a.7z", "ftp://cdn/a", "file:///C:/Windows/a", "https://",
                          "https:///a", "https:cdn/a", "https://cdn/a b", "https://cdn/a\r\nHost: x",
                          "javascript:alert(1)", "\\\\server\\share\\a.7z"}) {
    EXPECT_FALSE(IsHttpUrl(bad)) << bad;
  }
}

TEST(ComponentCheckTest, AListIsRefusedForItsFirstBadEntry) {
  data::ClientUpdateInfo info;
  info.version = "1";
  EXPECT_EQ(CheckComponents(info), "");  // an empty list has no bad entry
  info.components.push_back({1, kComponentTypeMain, "app", "https://cdn/a.7z", kMd5, "1"});
  info.components.push_back({1, kComponentTypeEngine, "engine", "https://cdn/e.7z", kMd5, "1"});
  EXPECT_EQ(CheckComponents(info), "");

  auto with = [&](auto change) {
    data::ClientUpdateInfo copy = info;
    change(copy.components[1]);
    return CheckComponents(copy);
  };
  EXPECT_EQ(with([](data::Component& c) { c.name = ".."; }), "component 1: name is not a plain name");
  EXPECT_EQ(with([](data::Component& c) { c.md5 = "m"; }), "component 1 (engine): md5 is not 32 hex digits");
  EXPECT_EQ(with([](data::Component& c) { c.url = "file:///C:/x"; }),
            "component 1 (engine): url is not http or https");
}

}  // namespace
