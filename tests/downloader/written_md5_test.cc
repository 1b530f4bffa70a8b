// The MD5 made while a download writes its file: it follows the written
// prefix, goes back when stored bytes are dropped, and always equals a pass
// over the final file, through restarts, resumes and complete resumes.
#include "downloader/written_md5.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex_text.h"
#include "base/md5.h"
#include "downloader/rill.h"
#include "downloader/slice_manager.h"
#include "platform/text.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_machine.h"
#include "tests/support/wait_until.h"

namespace {

using rill::Result;
using rilltest::Route;

std::string Md5Of(const std::string& bytes) { return BytesToHexLower(Md5Bytes(bytes.data(), bytes.size()).data(), 16); }

class WrittenMd5Test : public testsupport::MachineTest {
 protected:
  // Writes `bytes` at `offset` of the host file behind C:\f.bin.
  void Put(std::int64_t offset, const std::string& bytes) {
    std::fstream f(machine_.Host(L"C:\\f.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::atomic<std::int64_t> prefix_{0};
};

TEST_F(WrittenMd5Test, FollowsThePrefixAsItGrowsAndGoesBackWhenBytesAreDropped) {
  // Three "slices" of 400 KiB; the file is pre-sized as the downloader does.
  const std::int64_t part = 400 * 1024;
  const std::string a = rilltest::PatternBytes(0, 3 * part);
  machine_.WriteFile(L"C:\\f.bin", std::string(3 * part, '\0'));
  rill::WrittenMd5 md5("C:\\f.bin", 3 * part, [this] { return prefix_.load(); }, {0, part, 2 * part});

  Put(0, a.substr(0, part + 1000));
  prefix_ = part + 1000;
  md5.written();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return md5.hashedBytes() == part + 1000; })) << "hashed as it was written";

  // The second slice drops what it stored and gets other bytes.
  prefix_ = part;
  md5.rewind(part);
  const std::string b = rilltest::PatternBytes(7, part);
  Put(part, b);
  Put(2 * part, a.substr(2 * part));
  prefix_ = 3 * part;
  md5.written();

  std::string digest;
  ASSERT_EQ(md5.finish(nullptr, digest), Result::SUCCESSED);
  EXPECT_EQ(digest, Md5Of(a.substr(0, part) + b + a.substr(2 * part)));
}

TEST_F(WrittenMd5Test, AnUnfinishedOrUnreadableFileGivesNoDigest) {
  machine_.WriteFile(L"C:\\f.bin", std::string(1000, 'x'));
  prefix_ = 500;
  rill::WrittenMd5 short_of_the_end("C:\\f.bin", 1000, [this] { return prefix_.load(); }, {0});
  std::string digest;
  EXPECT_EQ(short_of_the_end.finish(nullptr, digest), Result::CALCULATE_HASH_FAILED);

  prefix_ = 1000;
  rill::WrittenMd5 missing("C:\\none.bin", 1000, [this] { return prefix_.load(); }, {0});
  EXPECT_EQ(missing.finish(nullptr, digest), Result::CALCULATE_HASH_FAILED);
  EXPECT_TRUE(digest.empty());
}

class RillFileMd5 : public testsupport::MachineTest {
 protected:
  void SetUp() override { rill_.options().md5_while_writing = true; }
  Result Run(const std::string& path, const std::string& target) { return Run(server_, path, target); }
  Result Run(rilltest::ScriptServer& server, const std::string& path, const std::string& target) {
    return rill_.start(server.Url(path), target, nullptr, nullptr, nullptr).get();
  }
  static Route Pattern(std::int64_t size) {
    Route r;
    r.pattern_size = size;
    return r;
  }
  // Runs a download to a stall, stops it keeping the bytes it stored.
  void StopAtStall(rilltest::ScriptServer& server, const std::string& path, const std::string& target,
                   std::int64_t stall_after) {
    rill_.options().unfinished_slice_policy = 2;
    auto f = rill_.start(server.Url(path), target, nullptr, nullptr, nullptr);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.BodyBytesSent() >= stall_after; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rill_.stop();
    ASSERT_EQ(f.get(), Result::CANCELED);
    EXPECT_EQ(rill_.fileMd5(), "") << "no digest of an unfinished file";
    server.ReleaseStalls();
    rill_.options().unfinished_slice_policy = 0;
  }

  rilltest::ScriptServer server_;
  rill::Rill rill_;
};

TEST_F(RillFileMd5, EqualsTheDigestOfTheFileItProduced) {
  const std::int64_t size = 3 * 1024 * 1024 + 123;
  const std::string body = rilltest::PatternBytes(0, size);
  server_.Set("/f", Pattern(size));
  Route flaky = Pattern(size);
  flaky.drop_after = 200000;  // slices fail and start over from their begins
  flaky.drop_times = 6;
  rill_.options().slice_max_failures = 10;  // however the six failures fall
  server_.Set("/flaky", flaky);
  struct Case {
    const char* what;
    const char* path;
    int slices;
    int threads;
    std::int32_t cache;
  };
  int n = 0;
  for (const Case& c : {Case{"one slice", "/f", 1, 1, 20971520}, Case{"slices and small caches", "/f", 7, 3, 100000},
                        Case{"no caches", "/f", 4, 4, 0}, Case{"dropped and fetched again", "/flaky", 3, 3, 300000}}) {
    SCOPED_TRACE(c.what);
    rill_.options().slice_policy = 2;
    rill_.options().slice_parameter = c.slices;
    rill_.options().thread_count = c.threads;
    rill_.options().disk_cache_bytes = c.cache;
    const std::string target = "C:\\dl\\f" + std::to_string(n++) + ".bin";
    ASSERT_EQ(Run(c.path, target), Result::SUCCESSED);
    ASSERT_TRUE(machine_.ReadFile(platform::Utf8ToWide(target)) == body);
    EXPECT_EQ(rill_.fileMd5(), Md5Of(body));
  }
}

TEST_F(RillFileMd5, SurvivesResumesAndAServerThatIgnoresTheResumedRange) {
  const std::int64_t size = 600000;
  const std::string body = rilltest::PatternBytes(0, size);
  Route stall = Pattern(size);
  stall.stall_after = 250000;
  server_.Set("/f", stall);
  StopAtStall(server_, "/f", "C:\\r.bin", 250000);
  // Resumed: the bytes already there go into the digest, then the rest.
  server_.Set("/f", Pattern(size));
  ASSERT_EQ(Run("/f", "C:\\r.bin"), Result::SUCCESSED);
  EXPECT_EQ(server_.Log().back().range, "bytes=250000-599999");
  EXPECT_EQ(rill_.fileMd5(), Md5Of(body));

  // Resumed again, but the server answers the range with the whole file:
  // the slice drops what it had and the digest starts over with it.
  rilltest::ScriptServer other;
  other.Set("/g", stall);
  StopAtStall(other, "/g", "C:\\s.bin", 250000);
  Route whole = Pattern(size);
  whole.honor_range = false;
  other.Set("/g", whole);
  ASSERT_EQ(Run(other, "/g", "C:\\s.bin"), Result::SUCCESSED);
  EXPECT_TRUE(machine_.ReadFile(L"C:\\s.bin") == body);
  EXPECT_EQ(rill_.fileMd5(), Md5Of(body));
}

TEST_F(RillFileMd5, ACompleteResumeIsDigestedAndUnwantedDigestsAreNotMade) {
  const std::string body = rilltest::PatternBytes(3, 50000);
  Route r;
  r.body = body;
  server_.Set("/f", r);
  machine_.WriteFile(L"C:\\dl\\file.bin.rill", body);
  nlohmann::json j{{"content_md5", ""},
                   {"file_size", 50000},
                   {"redirect_url", server_.Url("/f")},
                   {"slices", nlohmann::json::array({{{"begin", 0}, {"capacity", 50000}, {"end", 49999}, {"index", 1}}})},
                   {"target_tmp_file_path", "C:\\dl\\file.bin.rill"},
                   {"update_time", 0},
                   {"url", server_.Url("/f")}};
  machine_.WriteFile(L"C:\\dl\\file.bin.rillindex", std::string(rill::kIndexHeader, 29) + j.dump());
  ASSERT_EQ(Run("/f", "C:\\dl\\file.bin"), Result::SUCCESSED);
  EXPECT_EQ(rill_.fileMd5(), Md5Of(body));

  // Unknown size: nothing to follow, no digest.
  Route unsized;
  unsized.body = body;
  unsized.send_length = false;
  server_.Set("/u", unsized);
  rill_.options().expected_hash = Md5Of(body);  // decides the unclear result
  ASSERT_EQ(Run("/u", "C:\\dl\\u.bin"), Result::SUCCESSED);
  EXPECT_EQ(rill_.fileMd5(), Md5Of(body)) << "the check's own digest";
  rill_.options().expected_hash.clear();

  // Not asked for: none.
  rill_.options().md5_while_writing = false;
  ASSERT_EQ(Run("/f", "C:\\dl\\g.bin"), Result::SUCCESSED);
  EXPECT_EQ(rill_.fileMd5(), "");
}

}  // namespace
