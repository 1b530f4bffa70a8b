// Slice plans, the index file, the temporary file and slice writes, on a
// machine's drive.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloader/file_utils.h"
#include "downloader/slice_manager.h"
#include "downloader/target_file.h"
#include "tests/support/temp_machine.h"

namespace {

using rill::Result;

// Fixture whose managers all read the one options_ member, so a test sets policy fields on
// options_ before calling Manager, and options_ outlives every manager that holds a pointer to it.
class RillSlicePlan : public testsupport::MachineTest {
 protected:
  // Resets url and target path on each call, undoing any earlier change to options_.url; the
  // default redirect matches the redirect_url that writeIndex stores, so a reload with it passes
  // the redirect check.
  std::shared_ptr<rill::SliceManager> Manager(std::int64_t size, const std::string& redirect = "http://r/f") {
    options_.url = "http://h/f";
    options_.target_file_path = "C:\\dl\\file.bin";
    auto m = std::make_shared<rill::SliceManager>(&options_, redirect);
    m->setFileSize(size);
    return m;
  }
  // Ends are inclusive: a 10-byte file cut in three gives {0,2},{3,5},{6,9}.
  static std::vector<std::pair<std::int64_t, std::int64_t>> Ranges(const rill::SliceManager& m) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& s : m.slices()) out.emplace_back(s->begin(), s->end());
    return out;
  }
  rill::Options options_;
};

TEST_F(RillSlicePlan, PoliciesCutTheFile) {
  using R = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Policy and parameter go to options_, ranges to planSlices, and expected holds the inclusive
  // ranges.
  struct Case {
    int policy;
    std::int64_t parameter;
    std::int64_t size;
    bool ranges;
    R expected;
  } cases[] = {
      {0, 0, 15728640, true, R{{0, 15728639}}},
      {0, 0, 15728641, true, R{{0, 10485759}, {10485760, 15728640}}},
      {2, 3, 10, true, R{{0, 2}, {3, 5}, {6, 9}}},
      {2, 20, 10, true, R{}},
      {1, 4, 10, true, R{{0, 3}, {4, 7}, {8, 9}}},
      {9, 4, 10, true, R{}},
      {0, 0, -1, true, R{{0, -1}}},
      {0, 0, 100, false, R{{0, -1}}},
  };
  // Traced from the table: policy 0 keeps 15728640 bytes whole and splits one byte more at
  // 10485760. Policy 2 makes that many slices with the remainder in the last, and none when the
  // parameter exceeds the size. Policy 1 makes fixed-size slices with a short last one (8-9). An
  // unknown policy plans nothing, yet every case returns SUCCESSED.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.policy << "/" << c.parameter << "/" << c.size);
    options_.slice_policy = c.policy;
    options_.slice_parameter = c.parameter;
    auto m = Manager(c.size);
    ASSERT_EQ(m->planSlices(c.ranges), Result::SUCCESSED);
    EXPECT_EQ(Ranges(*m), c.expected);
    // A size of -1 or planning without ranges yields the single open slice {0,-1}, and it still
    // gets index 0.
    if (!c.expected.empty() && c.expected[0].second == -1) {
      EXPECT_EQ(m->slices()[0]->index(), 0);
    }
    // The target file takes the full size even when planned without ranges (100 bytes), and a
    // negative size leaves it empty.
    EXPECT_EQ(m->targetFile()->size(), c.size < 0 ? 0 : c.size);
    // Every case uses the same target path, so each manager is cleared before the next one plans.
    m->clear();
  }
}

TEST_F(RillSlicePlan, IndexRoundTripAndRejections) {
  // Two slices of 10 bytes are 0-4 and 5-9, so five bytes fill the first and two leave the second
  // partial.
  options_.slice_policy = 2;
  options_.slice_parameter = 2;
  auto m = Manager(10);
  ASSERT_EQ(m->planSlices(true), Result::SUCCESSED);
  ASSERT_TRUE(m->slices()[0]->write("abcde", 5));
  ASSERT_TRUE(m->slices()[1]->write("fg", 2));
  ASSERT_TRUE(m->writeIndex());
  // The index sits beside the target with ".rillindex" appended, and the temp file gets ".rill".
  std::string raw = machine_.ReadFile(L"C:\\dl\\file.bin.rillindex");
  // The 29-byte text header comes first, and the rest of the file is JSON.
  ASSERT_EQ(raw.substr(0, 29), "RILL:SLICE-FILE-DOWNLOAD(2.0)");
  auto j = nlohmann::json::parse(raw.substr(29));
  EXPECT_EQ(j["slices"][1]["capacity"], 2);
  EXPECT_EQ(j["target_tmp_file_path"], "C:\\dl\\file.bin.rill");
  EXPECT_EQ(raw.substr(29), j.dump());  // compact, sorted keys
  m->clear();

  auto again = Manager(10);
  // On reload slice 0 is complete, slice 1 keeps its 2 stored bytes, and the total is 5 + 2 = 7.
  ASSERT_EQ(again->loadIndex(10, ""), Result::SUCCESSED);
  ASSERT_EQ(again->slices().size(), 2u);
  EXPECT_EQ(again->slices()[0]->state(), rill::kSliceComplete);
  EXPECT_EQ(again->slices()[1]->storedBytes(), 2);
  EXPECT_EQ(again->downloadedTotal(), 7);
  again->clear();

  // A size that differs from the stored file_size of 10 reports the temp file as expired.
  EXPECT_EQ(Manager(11)->loadIndex(11, ""), Result::TMP_FILE_EXPIRED);
  EXPECT_EQ(Manager(10, "http://elsewhere/f")->loadIndex(10, ""), Result::REDIRECT_URL_DIFFERENT);
  // Turning off verify_redirect_url makes the same mismatched redirect load successfully.
  options_.verify_redirect_url = false;
  auto relaxed = Manager(10, "http://elsewhere/f");
  EXPECT_EQ(relaxed->loadIndex(10, ""), Result::SUCCESSED);
  relaxed->clear();
  // Built directly because Manager would reset the url to the one the index was written with.
  options_.url = "http://other/f";
  auto other = std::make_shared<rill::SliceManager>(&options_, "http://r/f");
  EXPECT_EQ(other->loadIndex(10, ""), Result::URL_DIFFERENT);
}

// A planted index must never make the downloader reopen another file or
// write outside the file.
TEST_F(RillSlicePlan, PlantedOrCorruptIndexIsRefused) {
  // Set here because this test builds managers directly, not through Manager.
  options_.url = "http://h/f";
  options_.target_file_path = "C:\\dl\\file.bin";
  // A 10-byte temp file lets the sound case open it, and the victim's 'v' bytes are checked after
  // every case.
  machine_.WriteFile(L"C:\\dl\\file.bin.rill", std::string(10, '\0'));
  machine_.WriteFile(L"C:\\victim.txt", std::string(10, 'v'));
  // Builds an index whose fields all match options_ and the redirect, so only the slices or temp
  // path vary.
  auto index = [&](nlohmann::json slices, std::string tmp = "C:\\dl\\file.bin.rill") {
    nlohmann::json j{{"content_md5", ""},   {"file_size", 10},          {"redirect_url", "http://r/f"},
                     {"slices", slices},    {"target_tmp_file_path", tmp}, {"update_time", 0},
                     {"url", "http://h/f"}};
    return std::string(rill::kIndexHeader, 29) + j.dump();
  };
  // Arguments are index, begin, end, capacity.
  auto slice = [](int i, int b, int e, int c) {
    return nlohmann::json{{"begin", b}, {"capacity", c}, {"end", e}, {"index", i}};
  };
  struct Case {
    const char* name;
    std::string text;
    Result expected;
  } cases[] = {
      {"no header", "{}", Result::INVALID_INDEX_FORMAT},
      {"bad json", std::string(rill::kIndexHeader, 29) + "{\"file_size\":", Result::INVALID_INDEX_FORMAT},
      {"missing key", std::string(rill::kIndexHeader, 29) + "{\"update_time\":0}", Result::INVALID_INDEX_FORMAT},
      {"wrong type", std::string(rill::kIndexHeader, 29) + "{\"update_time\":\"x\"}", Result::INVALID_INDEX_FORMAT},
      {"foreign temp file", index(nlohmann::json::array({slice(1, 0, 9, 0)}), "C:\\victim.txt"),
       Result::TMP_FILE_CANNOT_RW},
      {"slice past the end", index(nlohmann::json::array({slice(1, 0, 4, 0), slice(2, 5, 99, 0)})),
       Result::INVALID_INDEX_FORMAT},
      {"overlapping", index(nlohmann::json::array({slice(1, 0, 6, 0), slice(2, 5, 9, 0)})),
       Result::INVALID_INDEX_FORMAT},
      {"unsorted", index(nlohmann::json::array({slice(2, 5, 9, 0), slice(1, 0, 4, 0)})), Result::INVALID_INDEX_FORMAT},
      {"capacity too large", index(nlohmann::json::array({slice(1, 0, 9, 50)})), Result::INVALID_INDEX_FORMAT},
      {"negative capacity", index(nlohmann::json::array({slice(1, 0, 9, -3)})), Result::INVALID_INDEX_FORMAT},
      {"gap", index(nlohmann::json::array({slice(1, 0, 3, 0), slice(2, 5, 9, 0)})), Result::INVALID_INDEX_FORMAT},
      {"no slices", index(nullptr), Result::INVALID_INDEX_FORMAT},
      // An index is kept as an int32: one that does not fit is refused, not
      // converted (an undefined conversion).
      {"index beyond an int32",
       index(nlohmann::json::array({{{"begin", 0}, {"capacity", 0}, {"end", 9}, {"index", 1e300}}})),
       Result::INVALID_INDEX_FORMAT},
      {"index of 2^31", index(nlohmann::json::array({{{"begin", 0}, {"capacity", 0}, {"end", 9}, {"index", 2147483648}}})),
       Result::INVALID_INDEX_FORMAT},
      // So are a time or a size that no int64 holds.
      {"update time beyond an int64", std::string(rill::kIndexHeader, 29) + "{\"update_time\":4.4e26}",
       Result::INVALID_INDEX_FORMAT},
      {"file size beyond an int64", std::string(rill::kIndexHeader, 29) + "{\"update_time\":0,\"file_size\":-1e30}",
       Result::INVALID_INDEX_FORMAT},
      {"sound", index(nlohmann::json::array({slice(1, 0, 4, 5), slice(2, 5, 9, 1)})), Result::SUCCESSED},
  };
  // A capacity must fit its slice: 5 in 0-4 and 1 in 5-9 pass, while 50 fails. A temp path other
  // than the target's own gives TMP_FILE_CANNOT_RW instead of a format error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.WriteFile(L"C:\\dl\\file.bin.rillindex", c.text);
    auto m = std::make_shared<rill::SliceManager>(&options_, "http://r/f");
    EXPECT_EQ(m->loadIndex(10, ""), c.expected);
    m->clear();
  }
  EXPECT_EQ(machine_.ReadFile(L"C:\\victim.txt"), std::string(10, 'v'));
  // The index still on disk is the sound case's, so only its age can fail it. Expiry is set after
  // construction and still applies, because the manager reads options_ through its pointer when it
  // loads.
  auto expired = std::make_shared<rill::SliceManager>(&options_, "http://r/f");
  options_.tmp_file_expiry_seconds = 60;  // update_time 0 is decades old
  EXPECT_EQ(expired->loadIndex(10, ""), Result::TMP_FILE_EXPIRED);
}

TEST_F(RillSlicePlan, SliceWritesGoThroughCacheAtTheirOffsets) {
  options_.slice_policy = 2;
  options_.slice_parameter = 2;
  auto m = Manager(10);
  ASSERT_EQ(m->planSlices(true), Result::SUCCESSED);
  // Slice 1 spans 5-9, so its bytes land at offset 5 of the temp file.
  auto s2 = m->slices()[1];
  // Without a cache every chunk goes straight to the file.
  ASSERT_TRUE(s2->write("XY", 2));
  EXPECT_EQ(s2->storedBytes(), 2);
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\file.bin.rill").substr(5, 2), "XY");
  // With nothing cached, writing the index and flushing still report success.
  EXPECT_TRUE(m->writeIndex());
  EXPECT_TRUE(m->flushCaches());
  m->clear();
}

TEST_F(RillSlicePlan, FileUtilities) {
  // Only backslashes split a path, so a forward-slash path has no parent.
  EXPECT_EQ(rill::ParentDirectory("C:\\a\\b.bin"), "C:\\a");
  EXPECT_EQ(rill::ParentDirectory("C:/a/b.bin"), "");
  EXPECT_EQ(rill::IndexFilePathOf("C:\\a\\b.bin"), "C:\\a\\b.bin.rillindex");
  EXPECT_EQ(rill::IndexFilePathOf("b.bin"), "b.bin.rillindex");
  EXPECT_FALSE(rill::OpenUtf8File("", "rb").valid());
  EXPECT_FALSE(rill::OpenUtf8File("C:\\keep.bin", "a").valid());  // not a mode the downloader uses

  machine_.WriteFile(L"C:\\keep.bin", "hello");
  // Growing keeps existing bytes and pads with zeros, shrinking truncates, and missing directories
  // are created, even for a zero size.
  ASSERT_TRUE(rill::CreateFixedSizeFile("C:\\keep.bin", 8));
  EXPECT_EQ(machine_.ReadFile(L"C:\\keep.bin"), std::string("hello\0\0\0", 8));
  ASSERT_TRUE(rill::CreateFixedSizeFile("C:\\keep.bin", 2));
  EXPECT_EQ(machine_.ReadFile(L"C:\\keep.bin"), "he");
  ASSERT_TRUE(rill::CreateFixedSizeFile("C:\\new\\deep\\z.bin", 0));
  EXPECT_EQ(machine_.ReadFile(L"C:\\new\\deep\\z.bin"), "");

  rill::TargetFile tf("C:\\keep.bin");
  ASSERT_TRUE(tf.open());
  EXPECT_FALSE(tf.open());  // already open, stays open
  // Writing at offset 1 of "he" overwrites 'e' and extends the file to "hEY", and a negative
  // offset writes nothing.
  EXPECT_EQ(tf.write(1, "EY", 2), 2);
  EXPECT_EQ(tf.write(-1, "x", 1), 0);
  EXPECT_EQ(tf.size(), 2 + 1);
  ASSERT_TRUE(tf.moveTo("C:\\moved.bin"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\moved.bin"), "hEY");
}

}  // namespace
