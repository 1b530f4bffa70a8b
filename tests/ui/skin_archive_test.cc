// The skin archive the build makes: every layout of src/ui/skin and every
// image a layout names, as a PNG at least as large as the control, also as
// the resource ZIPRES 102 that start-up hands to the window kit; and the
// packer's rules for a layout dropped into a skin folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <pugixml.hpp>

#include "platform/module.h"
#include "platform/resources.h"
#include "platform/skin_zip.h"
#include "platform/text.h"
#include "tests/support/host_files.h"

namespace {

namespace fs = std::filesystem;
using platform::SkinZip;

struct PngSize {
  bool png = false;
  int width = 0;
  int height = 0;
};

// Reads the width and height from the big-endian words at bytes 16 and 20, which follow the 8-byte
// PNG signature and the first chunk's length and type; bytes 00 00 01 2C there give 300.
PngSize SizeOf(const std::string& bytes) {
  PngSize out;
  // Anything shorter than 24 bytes or without the signature comes back with png false and both
  // sizes 0.
  if (bytes.size() < 24 || bytes.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return out;
  auto be32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return static_cast<int>((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
  };
  out.png = true;
  out.width = be32(16);
  out.height = be32(20);
  return out;
}

std::unique_ptr<SkinZip> OpenZip(const std::string& bytes) { return SkinZip::Open(bytes.data(), bytes.size()); }

// Runs the packer on a folder; its exit code.
int RunPacker(const fs::path& out, const fs::path& folder) {
  std::string command = "'" SKIN_PACK_TOOL "' '" + out.string() + "' '" + folder.string() + "' >/dev/null 2>&1";
  int status = std::system(command.c_str());
  // A packer killed by a signal, rather than exiting, reports -1, which no test expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SkinArchive, HoldsEveryLayoutAndEveryImageItNames) {
  const std::string bytes = testsupport::Slurp(VELTRIS_SKIN_ZIP);
  auto zip = OpenZip(bytes);
  ASSERT_NE(zip, nullptr);
  int layouts = 0;
  for (const auto& entry : fs::recursive_directory_iterator(VELTRIS_SKIN_FOLDER)) {
    if (entry.path().extension() != ".xml") continue;
    ++layouts;
    // generic_string gives forward slashes, so a layout in a subfolder is looked up as
    // "sub/x.xml", the form the archive's names take.
    const std::wstring name = platform::Utf8ToWide(fs::relative(entry.path(), VELTRIS_SKIN_FOLDER).generic_string());
    const std::string* packed = zip->Read(name);
    ASSERT_NE(packed, nullptr) << entry.path();
    EXPECT_EQ(*packed, testsupport::Slurp(entry.path()));

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(packed->data(), packed->size())) << entry.path();
    // Every image attribute names a PNG of the archive, at least as large as
    // a control that gives its own size.
    for (const pugi::xpath_node& hit : doc.select_nodes("//*[@*[starts-with(., 'img/')]]")) {
      pugi::xml_node node = hit.node();
      for (const pugi::xml_attribute& attr : node.attributes()) {
        std::string value = attr.value();
        if (value.rfind("img/", 0) != 0) continue;
        const std::string* image = zip->Read(platform::Utf8ToWide(value));
        ASSERT_NE(image, nullptr) << value << " of " << entry.path();
        PngSize size = SizeOf(*image);
        EXPECT_TRUE(size.png) << value;
        // A control without its own width or height counts as 1, so any real PNG meets that side.
        EXPECT_GE(size.width, node.attribute("width").as_int(1)) << value;
        EXPECT_GE(size.height, node.attribute("height").as_int(1)) << value;
      }
    }
  }
  // At least two layouts must have been found, so a wrong or empty skin folder fails instead of
  // passing with nothing checked.
  EXPECT_GE(layouts, 2);
}

TEST(SkinArchive, IsTheProgramsResource102) {
  HMODULE self = platform::GetModuleHandleW(nullptr);
  HRSRC found = platform::FindResourceW(self, MAKEINTRESOURCEW(102), L"ZIPRES");
  ASSERT_NE(found, nullptr);
  const void* data = platform::LockResource(platform::LoadResource(self, found));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(data), platform::SizeofResource(self, found)),
            testsupport::Slurp(VELTRIS_SKIN_ZIP));
}

class SkinPacker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep concurrent runs and different tests from sharing a
    // folder; remove_all clears what an earlier run left.
    dir_ = fs::temp_directory_path() / ("skin_pack_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "skin" / "img");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    // The parent is made first so that nested names such as "sub/dropped.xml" can be written.
    fs::create_directories((dir_ / "skin" / name).parent_path());
    std::ofstream(dir_ / "skin" / name, std::ios::binary) << text;
  }
  std::unique_ptr<SkinZip> Pack() {
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // returns a value; a failed pack still leads to a null archive that the caller asserts on.
    EXPECT_EQ(RunPacker(dir_ / "out.zip", dir_ / "skin"), 0);
    return OpenZip(testsupport::Slurp(dir_ / "out.zip"));
  }
  fs::path dir_;
};

TEST_F(SkinPacker, SizesComeFromTheControlOrTheNearestElementAboveAndTheLargestUseWins) {
  Write("sub/dropped.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="300,200">
  <VerticalLayout bkimage="img/back.png">
    <HorizontalLayout height="40">
      <Button width="20" normalimage="file='img/btn.png' corner='1,1,1,1'" hotimage="img/Shared.png"/>
    </HorizontalLayout>
    <Label width="50" height="60" bkimage="img/shared.png"/>
    <Label text="img/ is a text, not an image" bkimage="img/../escape.png"/>
  </VerticalLayout>
</Window>)");
  Write("img/kept.png", "not generated");
  Write("plain.xml", R"(<Window><Label bkimage="img/kept.png"/><Label bkimage="img/small.png"/></Window>)");
  auto zip = Pack();
  ASSERT_NE(zip, nullptr);
  ASSERT_NE(zip->Read(L"sub/dropped.xml"), nullptr);
  ASSERT_NE(zip->Read(L"plain.xml"), nullptr);
  struct Case {
    std::wstring name;
    int width, height;
  };
  // back.png takes 300x200 from the Window's size; btn.png takes width 20 from its Button and
  // height 40 from the HorizontalLayout above it; shared.png is also named as "Shared.png" by the
  // 20x40 Button, and its 50x60 use is the larger; small.png has no size anywhere and gets 16x16.
  for (const Case& c : {Case{L"img/back.png", 300, 200}, Case{L"img/btn.png", 20, 40},
                        Case{L"img/shared.png", 50, 60}, Case{L"img/small.png", 16, 16}}) {
    const std::string* image = zip->Read(c.name);
    ASSERT_NE(image, nullptr) << platform::WideToUtf8(c.name);
    PngSize size = SizeOf(*image);
    EXPECT_TRUE(size.png);
    EXPECT_EQ(size.width, c.width) << platform::WideToUtf8(c.name);
    EXPECT_EQ(size.height, c.height) << platform::WideToUtf8(c.name);
  }
  // A file of the skin folder is packed as it is; a name climbing out of
  // the folder is not an image of the skin.
  ASSERT_NE(zip->Read(L"img/kept.png"), nullptr);
  EXPECT_EQ(*zip->Read(L"img/kept.png"), "not generated");
  // Seven entries: the two layouts, back, btn, shared, small and kept. "Shared.png" adds none of
  // its own, and neither does the name that climbs out through "..".
  EXPECT_EQ(zip->Count(), 7u);
}

TEST_F(SkinPacker, AnUnreadableLayoutFailsTheBuild) {
  Write("broken.xml", "<Window><Label</Window>");
  // A layout that does not parse makes the packer exit with 1 and leave no archive behind.
  EXPECT_EQ(RunPacker(dir_ / "out.zip", dir_ / "skin"), 1);
  EXPECT_FALSE(fs::exists(dir_ / "out.zip"));
}

}  // namespace
