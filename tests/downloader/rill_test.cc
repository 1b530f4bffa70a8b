// Whole downloads against the scripted loopback server, on a machine's drive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hex_text.h"
#include "base/md5.h"
#include "downloader/slice_manager.h"
#include <nlohmann/json.hpp>
#include <future>
#include "downloader/rill.h"
#include "platform/text.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_machine.h"

namespace {

using rill::Result;
using rilltest::Route;

// Drives whole downloads through one Rill object against a scripted loopback server, with the
// files landing on the test machine's drive. Each route sets the size, stalls, redirects, status
// codes and header quirks. The fixture gathers every verbose line under a mutex so tests can
// search them. Run starts a download, waits on its future, and checks that the finish callback ran
// exactly once with the same result and that the object is idle again. Gets keeps only the GET
// requests from the server log, so tests can count slice transfers and read their Range headers.
// Options a test changes stay set on rill_ for its later runs.
class RillDownload : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    // The callback can be called from the run's own threads, so each line is appended under mu_.
    rill_.options().verbose_callback = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_ += line;
    };
  }

  Result Run(const std::string& path, const std::string& target = "C:\\dl\\file.bin") {
    // calls and seen are written from the callback; checking them after f.get() relies on the
    // callback having run before the future is ready, as StartRefusals asserts.
    std::atomic<int> calls{0};
    Result seen = Result::UNKNOWN_ERROR;
    auto f = rill_.start(server_.Url(path), target, [&](Result r) { seen = r; ++calls; }, nullptr, nullptr);
    Result r = f.get();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen, r);
    // Once the future is ready the run must already be idle, so the next start on rill_ is
    // accepted.
    EXPECT_EQ(rill_.state(), rill::kRunIdle);
    return r;
  }

  bool Exists(const wchar_t* path) { return std::filesystem::exists(machine_.Host(path)); }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<rilltest::LoggedRequest> Gets() {
    std::vector<rilltest::LoggedRequest> out;
    for (auto& r : server_.Log()) {
      if (r.method == "GET") out.push_back(r);
    }
    return out;
  }
  static Route Pattern(std::int64_t size) {
    Route r;
    r.pattern_size = size;
    return r;
  }
  // Waits (real time, bounded) until `done` holds.
  template <typename F>
  static bool Eventually(F done) {
    // 2000 tries of 5 ms bound the wait at about 10 s of real time; the check after the loop
    // catches a condition met during the last sleep.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  rilltest::ScriptServer server_;
  rill::Rill rill_;
  std::mutex mu_;
  std::string lines_;
};

TEST_F(RillDownload, SingleAndMultiSliceDownloadsProduceTheFile) {
  server_.Set("/f", Pattern(100000));
  ASSERT_EQ(Run("/f"), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\file.bin"), rilltest::PatternBytes(0, 100000));
  EXPECT_FALSE(Exists(L"C:\\dl\\file.bin.rill"));
  EXPECT_FALSE(Exists(L"C:\\dl\\file.bin.rillindex"));
  EXPECT_NE(Lines().find("All success!\n"), std::string::npos);

  // In these tests slice_policy 2 takes slice_parameter as the number of slices: 100000 bytes in
  // five slices gives 20000 each, so the last one asks for bytes=80000-99999.
  rill_.options().slice_policy = 2;
  rill_.options().slice_parameter = 5;
  rill_.options().thread_count = 3;
  rill_.options().disk_cache_bytes = 7000;  // small caches: writes go through the cache and the file
  // Forward slashes and a sub folder that does not exist yet are both accepted in the target.
  ASSERT_EQ(Run("/f", "C:/dl/sub/multi.bin"), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\sub\\multi.bin"), rilltest::PatternBytes(0, 100000));
  std::vector<std::string> ranges;
  for (auto& g : Gets()) ranges.push_back(g.range);
  EXPECT_EQ(ranges.size(), 6u);  // one from the first run, five slices
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=80000-99999"), ranges.end());
}

// Whoever can write the download folder can plant links at the names the
// downloader writes. In a folder of the installer's own (below the user's
// temporary folder) each is replaced, never written through, and the
// download ends as it would without them; in a folder users can write above
// the own names the download is refused (ERROR_STOPPED_ON_SYMLINK) and the
// links stay.
TEST_F(RillDownload, LinksAtItsFilesAreReplacedNotWrittenThrough) {
  namespace fs = std::filesystem;
  server_.Set("/f", Pattern(100000));
  machine_.WriteFile(L"C:\\Users\\Victim\\keep.txt", "keep");
  const fs::path victim = machine_.Host(L"C:\\Users\\Victim\\keep.txt");
  const std::wstring own = L"C:\\Users\\User\\AppData\\Local\\Temp\\dl";
  const std::wstring users = L"C:\\dl";
  // All three links point at the victim's file and are planted in both folders before either run,
  // so each run meets a link at its final, temporary and index names.
  for (const std::wstring& folder : {own, users}) {
    fs::create_directories(machine_.Host(folder));
    for (const wchar_t* name : {L"\\file.bin", L"\\file.bin.rill", L"\\file.bin.rillindex"}) {
      fs::create_symlink(victim, machine_.Host(folder + name));
    }
  }
  rill_.options().slice_policy = 2;
  rill_.options().slice_parameter = 4;
  rill_.options().thread_count = 2;
  // own lies below the user's temporary folder, so every link is to be replaced and the run must
  // succeed.
  ASSERT_EQ(Run("/f", WideToUtf8(own + L"\\file.bin")), Result::SUCCESSED) << Lines();
  EXPECT_FALSE(fs::is_symlink(machine_.Host(own + L"\\file.bin")));
  EXPECT_EQ(machine_.ReadFile(own + L"\\file.bin"), rilltest::PatternBytes(0, 100000));
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.Host(own + L"\\file.bin.rill"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.Host(own + L"\\file.bin.rillindex"))));
  // The victim's file keeps its content, so no write went through any of the links.
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\keep.txt"), "keep");

  // This run reuses the links planted in users; it is only required not to succeed.
  EXPECT_NE(Run("/f", WideToUtf8(users + L"\\file.bin")), Result::SUCCESSED);
  EXPECT_NE(Lines().find("GLE: 681."), std::string::npos) << Lines();
  for (const wchar_t* name : {L"\\file.bin", L"\\file.bin.rill", L"\\file.bin.rillindex"}) {
    EXPECT_TRUE(fs::is_symlink(machine_.Host(users + name))) << WideToUtf8(name);
  }
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\keep.txt"), "keep");
}

// Caches just over 2 MiB and not a whole number of pages, lent side by side
// from one pool and filled and written several times per slice: the bytes
// that cross the pool's large pages, a loan's end and the file's write
// pieces all land at their offsets.
TEST_F(RillDownload, CachesThatFillSeveralTimesKeepEveryByteInPlace) {
  // The extra 777 bytes keep the size off a whole number of MiB, so the last cache fill is a
  // partial one.
  const std::int64_t size = 12 * 1024 * 1024 + 777;
  server_.Set("/f", Pattern(size));
  rill_.options().slice_policy = 2;
  rill_.options().slice_parameter = 2;
  rill_.options().thread_count = 2;
  // The budget is split between the two slices, each getting 2*1024*1024+12345 = 2109497 bytes,
  // which the verbose line below checks.
  rill_.options().disk_cache_bytes = 2 * (2 * 1024 * 1024 + 12345);
  ASSERT_EQ(Run("/f"), Result::SUCCESSED);
  EXPECT_NE(Lines().find("Disk cache per slice: 2109497.\n"), std::string::npos);
  EXPECT_TRUE(machine_.ReadFile(L"C:\\dl\\file.bin") == rilltest::PatternBytes(0, size));
}

TEST_F(RillDownload, RedirectChainUsesFinalUrlAndItsHeaders) {
  server_.Set("/file", Pattern(5000));
  Route r1;
  r1.redirect_to = server_.Url("/hop");
  // A stale length and range refusal on the 302 must not leak into the file
  // information of the final answer.
  r1.redirect_headers = "Accept-Ranges: none\r\nContent-MD5: bogus\r\n";
  server_.Set("/start", r1);
  Route r2;
  // A relative redirect target, so the hop must be resolved against the URL it came from for the
  // download to reach /file.
  r2.redirect_to = "/file";
  server_.Set("/hop", r2);
  // With Content-MD5 checking on, a success shows that the bogus value on the 302 was not carried
  // over.
  rill_.options().verify_content_md5 = true;
  ASSERT_EQ(Run("/start"), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\file.bin"), rilltest::PatternBytes(0, 5000));
  auto gets = Gets();
  // Only one GET is made: the redirects are followed while the file information is fetched, and
  // the 5000-byte file gets one slice under the default options.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].path, "/file");  // slices go straight to the final URL
  EXPECT_EQ(gets[0].range, "bytes=0-4999");
  EXPECT_NE(Lines().find("File size: 5000.\n"), std::string::npos);
}

TEST_F(RillDownload, RedirectLoopFailsTheFileInformation) {
  Route loop;
  loop.redirect_to = "/loop";
  server_.Set("/loop", loop);
  // A route that redirects to itself never ends, so the file information step has to give up
  // rather than loop.
  EXPECT_EQ(Run("/loop"), Result::FETCH_FILE_INFO_FAILED);
}

TEST_F(RillDownload, ServerWithoutRangesGetsOneOpenEndedSlice) {
  Route r = Pattern(20 * 1024 * 1024);
  // With ranges refused and Range ignored, four threads still leave one slice, and that slice
  // sends no Range header at all.
  r.accept_ranges = "none";
  r.honor_range = false;
  server_.Set("/f", r);
  rill_.options().thread_count = 4;
  ASSERT_EQ(Run("/f"), Result::SUCCESSED);
  auto gets = Gets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].range, "");
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\file.bin"), rilltest::PatternBytes(0, 20 * 1024 * 1024));
}

// A server that ignores Range answers every slice with the whole file: only a
// slice that begins at byte 0 may take it, and only up to its own end.
TEST_F(RillDownload, IgnoredRangeNeverWritesOutsideASlice) {
  const std::int64_t size = 40000;
  Route r = Pattern(size);
  r.honor_range = false;
  server_.Set("/f", r);
  ASSERT_EQ(Run("/f"), Result::SUCCESSED);  // one slice: the full body is its bytes
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\file.bin"), rilltest::PatternBytes(0, size));

  rill_.options().slice_policy = 2;
  rill_.options().slice_parameter = 2;
  rill_.options().thread_count = 2;
  rill_.options().unfinished_slice_policy = 2;  // keep what each slice stored
  // With two slices, the second is answered with the whole body from byte 0, which it must not
  // take, so it fails and the run fails with it.
  EXPECT_EQ(Run("/f", "C:\\dl\\two.bin"), Result::SLICE_DOWNLOAD_FAILED);
  EXPECT_FALSE(Exists(L"C:\\dl\\two.bin"));
  std::string tmp = machine_.ReadFile(L"C:\\dl\\two.bin.rill");
  // The temporary file has the full size though only the first half was written, so the unwritten
  // half reads as zero bytes.
  ASSERT_EQ(tmp.size(), static_cast<size_t>(size));
  EXPECT_EQ(tmp.substr(0, size / 2), rilltest::PatternBytes(0, size / 2));
  EXPECT_EQ(tmp.substr(size / 2), std::string(size / 2, '\0'));  // never the file's first half
}

TEST_F(RillDownload, PartialAnswerAtTheWrongOffsetIsRefused) {
  const std::int64_t size = 40000;
  Route r = Pattern(size);
  r.wrong_range_start = true;
  server_.Set("/f", r);
  rill_.options().slice_policy = 2;
  rill_.options().slice_parameter = 2;
  rill_.options().unfinished_slice_policy = 2;
  EXPECT_EQ(Run("/f"), Result::SLICE_DOWNLOAD_FAILED);
  std::string tmp = machine_.ReadFile(L"C:\\dl\\file.bin.rill");
  // The second half stays zero: no answer that started at the wrong offset was written into it.
  EXPECT_EQ(tmp.substr(size / 2), std::string(size / 2, '\0'));
  EXPECT_EQ(Gets().size(), 1u + 3u);  // slice 2 tried slice_max_failures times
}

TEST_F(RillDownload, UnknownSizeEndsUnclearUnlessAHashDecides) {
  Route r;
  r.body = std::string(70000, 'u');
  // Chunked coding sends no length, so the size is unknown and the run cannot tell whether it got
  // every byte.
  r.chunked = true;
  server_.Set("/f", r);
  // The unclear result leaves the bytes in the temporary file and keeps the index, so a later run
  // can still decide.
  ASSERT_EQ(Run("/f"), Result::NOT_CLEARLY_RESULT);
  EXPECT_FALSE(Exists(L"C:\\dl\\file.bin"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\file.bin.rill"), r.body);
  EXPECT_TRUE(Exists(L"C:\\dl\\file.bin.rillindex"));

  std::vector<std::int64_t> totals;
  std::mutex m;
  // Setting the body's MD5 as the expected hash lets the second run verify the bytes and succeed.
  rill_.options().expected_hash = BytesToHexLower(Md5Bytes(r.body.data(), r.body.size()).data(), 16);
  auto f = rill_.start(server_.Url("/f"), "C:\\dl\\file.bin", nullptr,
                       [&](std::int64_t total, std::int64_t) {
                         std::lock_guard<std::mutex> lock(m);
                         totals.push_back(total);
                       },
                       nullptr);
  ASSERT_EQ(f.get(), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\file.bin"), r.body);
  // Every progress report gives -1 as the total while the size is unknown.
  for (auto t : totals) EXPECT_EQ(t, -1);
}

TEST_F(RillDownload, FileInformationErrors) {
  struct Case {
    const char* name;
    int head_status;
    int retries;
    size_t heads;
  } cases[] = {{"404", 404, 1, 2}, {"206", 206, 1, 2}, {"noretry", 500, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route r = Pattern(10);
    r.head_status = c.head_status;
    std::string path = std::string("/") + c.name;
    server_.Set(path, r);
    // Options persist on rill_ between cases, so each case sets its own retry count.
    rill_.options().fetch_info_retries = c.retries;
    EXPECT_EQ(Run(path), Result::FETCH_FILE_INFO_FAILED);
    size_t heads = 0;
    for (auto& l : server_.Log()) heads += (l.method == "HEAD" && l.path == path) ? 1 : 0;
    EXPECT_EQ(heads, c.heads);
  }
  EXPECT_NE(Lines().find("HTTP response code error, code: 404.\n"), std::string::npos);
  // A URL of blanks passes the start and fails here.
  auto f = rill_.start("   ", "C:\\x.bin", nullptr, nullptr, nullptr);
  EXPECT_EQ(f.get(), Result::FETCH_FILE_INFO_FAILED);
}

TEST_F(RillDownload, SliceErrorsRetryThenFail) {
  Route bad = Pattern(1000);
  bad.get_status = 500;
  server_.Set("/bad", bad);
  EXPECT_EQ(Run("/bad"), Result::SLICE_DOWNLOAD_FAILED);
  // Three GETs: the one slice used up its three attempts before the run failed.
  EXPECT_EQ(Gets().size(), 3u);
  EXPECT_FALSE(Exists(L"C:\\dl\\file.bin"));

  Route flaky = Pattern(300000);
  // The connection drops after 1000 bytes twice, which leaves the third of three attempts to
  // finish, so the run succeeds with a re-download logged.
  flaky.drop_after = 1000;
  flaky.drop_times = 2;
  server_.Set("/flaky", flaky);
  EXPECT_EQ(Run("/flaky", "C:\\dl\\flaky.bin"), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\flaky.bin"), rilltest::PatternBytes(0, 300000));
  EXPECT_NE(Lines().find("Re-download slice<1>.\n"), std::string::npos);

  // With no threads there is no slice to run, which ends in UNKNOWN_ERROR rather than a transfer
  // failure.
  rill_.options().thread_count = 0;
  EXPECT_EQ(Run("/flaky", "C:\\dl\\none.bin"), Result::UNKNOWN_ERROR);
  EXPECT_NE(Lines().find("No available slice.\n"), std::string::npos);
}

TEST_F(RillDownload, HashChecks) {
  const std::string body = "The quick brown fox jumps over the lazy dog";
  Route r;
  r.body = body;
  server_.Set("/f", r);
  struct Case {
    int type;
    const char* hash;
    Result expected;
  } cases[] = {
      {rill::kHashMd5, "9E107D9D372BB6826BD81D3542A419D6", Result::SUCCESSED},
      {rill::kHashCrc32, "414fa339", Result::SUCCESSED},
      {rill::kHashSha1, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12", Result::SUCCESSED},
      {rill::kHashSha256, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592", Result::SUCCESSED},
      {rill::kHashMd5, "00000000000000000000000000000000", Result::HASH_VERIFY_NOT_PASS},
      {9, "00", Result::CALCULATE_HASH_FAILED},
  };
  // Each case writes its own target, because a failed check must leave no final file while a
  // passing one must. The upper-case MD5 shows the compare ignores case, and a hash type of 9
  // fails the calculation rather than the compare.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    rill_.options().hash_type = c.type;
    rill_.options().expected_hash = c.hash;
    std::string target = "C:\\dl\\h" + std::to_string(n++) + ".bin";
    EXPECT_EQ(Run("/f", target), c.expected);
    EXPECT_EQ(std::filesystem::exists(machine_.Host(platform::Utf8ToWide(target))), c.expected == Result::SUCCESSED);
  }
}

TEST_F(RillDownload, ContentMd5Check) {
  const std::string body(3000, 'c');
  const std::string hex = BytesToHexLower(Md5Bytes(body.data(), body.size()).data(), 16);
  Route r;
  r.body = body;
  // The header holds the lowercase hex digest of the body, the form the check compares against.
  r.content_md5 = hex;
  server_.Set("/hex", r);
  r.content_md5 = "ZGVhZGJlZWZkZWFkYmVlZg==";  // Base64 form never matches the hex digest
  server_.Set("/b64", r);
  rill_.options().verify_content_md5 = true;
  EXPECT_EQ(Run("/hex", "C:\\a.bin"), Result::SUCCESSED);
  EXPECT_EQ(Run("/b64", "C:\\b.bin"), Result::HASH_VERIFY_NOT_PASS);
  rill_.options().verify_content_md5 = false;
  EXPECT_EQ(Run("/b64", "C:\\c.bin"), Result::SUCCESSED);
}

TEST_F(RillDownload, ZeroLengthFile) {
  Route r;
  server_.Set("/empty", r);
  // An old file at the target is replaced by the empty download, not left as it was.
  machine_.WriteFile(L"C:\\dl\\file.bin", "old content");
  ASSERT_EQ(Run("/empty"), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\file.bin"), "");
  EXPECT_FALSE(Exists(L"C:\\dl\\file.bin.rill"));
  EXPECT_FALSE(Exists(L"C:\\dl\\file.bin.rillindex"));
  // With an expected digest the empty file is checked too.
  rill_.options().expected_hash = "ffffffff";
  rill_.options().hash_type = rill::kHashCrc32;
  // The CRC-32 of no bytes is 00000000, so ffffffff fails and leaves no file, while 00000000
  // passes.
  EXPECT_EQ(Run("/empty", "C:\\dl\\e2.bin"), Result::HASH_VERIFY_NOT_PASS);
  EXPECT_FALSE(Exists(L"C:\\dl\\e2.bin"));
  rill_.options().expected_hash = "00000000";
  EXPECT_EQ(Run("/empty", "C:\\dl\\e3.bin"), Result::SUCCESSED);
}

TEST_F(RillDownload, StartRefusals) {
  struct Case {
    const char* url;
    const char* target;
    Result expected;
  } cases[] = {
      {"", "C:\\x.bin", Result::INVALID_URL},
      {"http://127.0.0.1:1/x", "C:\\dir\\", Result::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/x", "C:\\what?.bin", Result::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/x", "C:\\a\"b", Result::INVALID_TARGET_FILE_PATH},
      {"http://127.0.0.1:1/x", "", Result::INVALID_TARGET_FILE_PATH},
  };
  // These refusals come from the checks made at start, and each is reported through both the
  // callback and the future.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Result seen = Result::SUCCESSED;
    auto f = rill_.start(c.url, c.target, [&](Result r) { seen = r; }, nullptr, nullptr);
    EXPECT_EQ(f.get(), c.expected);
    EXPECT_EQ(seen, c.expected);  // the callback has run before the future is ready
  }
  // CheckTargetPath turns slashes into backslashes and folds a .. segment away; a bare name is
  // made absolute, so the result's second and third characters are colon and backslash.
  EXPECT_EQ(rill::CheckTargetPath("C:/a/b.bin").value_or(""), "C:\\a\\b.bin");
  EXPECT_EQ(rill::CheckTargetPath("C:\\a\\..\\b.bin").value_or(""), "C:\\b.bin");
  EXPECT_EQ(rill::CheckTargetPath("bare.bin").value_or("").substr(1, 2), ":\\");
}

TEST_F(RillDownload, StartDuringRunIsRefusedAndLeavesTheRunAlone) {
  Route r = Pattern(200000);
  // The stall after 1000 bytes keeps the first run downloading for as long as the test needs.
  r.stall_after = 1000;
  server_.Set("/f", r);
  std::atomic<int> first_calls{0};
  auto first = rill_.start(server_.Url("/f"), "C:\\f.bin", [&](Result) { ++first_calls; }, nullptr, nullptr);
  // Waiting for the sent bytes makes sure the first run is under way before the second start is
  // tried.
  ASSERT_TRUE(Eventually([&] { return server_.BodyBytesSent() >= 1000; }));
  Result seen = Result::SUCCESSED;
  auto second = rill_.start(server_.Url("/f"), "C:\\g.bin", [&](Result x) { seen = x; }, nullptr, nullptr);
  EXPECT_EQ(second.get(), Result::ALREADY_DOWNLOADING);
  EXPECT_EQ(seen, Result::ALREADY_DOWNLOADING);
  EXPECT_EQ(rill_.state(), rill::kRunDownloading);
  // The refused start must not fire the first run's callback.
  EXPECT_EQ(first_calls.load(), 0);
  rill_.stop();
  rill_.stop();  // a second stop is harmless
  EXPECT_EQ(first.get(), Result::CANCELED);
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_TRUE(Exists(L"C:\\f.bin.rillindex"));  // the finish wrote the index
  server_.ReleaseStalls();
}

TEST_F(RillDownload, StopBeforeTheTransferLoopEndsCanceled) {
  Route slow_head = Pattern(1000);
  // A 60 s HEAD delay holds the file information step, so the stop lands inside it.
  slow_head.head_delay_ms = 60000;
  server_.Set("/slow", slow_head);
  auto f = rill_.start(server_.Url("/slow"), "C:\\s.bin", nullptr, nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return !server_.Log().empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  rill_.stop();
  EXPECT_EQ(f.get(), Result::CANCELED);  // not FETCH_FILE_INFO_FAILED
  // The 20 s bound shows the stop cut the delayed request short instead of waiting out its 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(server_.Log().size(), 1u);  // no further attempt after the stop

  // A stop right after start returned is not lost.
  server_.Set("/f", Pattern(1000));
  auto g = rill_.start(server_.Url("/f"), "C:\\t.bin", nullptr, nullptr, nullptr);
  rill_.stop();
  EXPECT_EQ(g.get(), Result::CANCELED);
  EXPECT_FALSE(Exists(L"C:\\t.bin"));
  // And the next start is accepted.
  EXPECT_EQ(Run("/f", "C:\\t.bin"), Result::SUCCESSED);
}

TEST_F(RillDownload, PauseAndResume) {
  Route r = Pattern(400000);
  r.rate = 2000000;  // about 0.2 s of transfer
  server_.Set("/f", r);
  std::atomic<int> zero_reports{0};
  std::atomic<bool> paused_phase{false};
  rill_.pause();  // no run: nothing happens
  EXPECT_EQ(rill_.state(), rill::kRunIdle);
  // The speed callback counts zero reports only while paused_phase is set, so reports made before
  // the pause are not counted.
  auto f = rill_.start(server_.Url("/f"), "C:\\p.bin", nullptr, nullptr, [&](std::int64_t speed) {
    if (paused_phase && speed == 0) ++zero_reports;
  });
  ASSERT_TRUE(Eventually([&] { return server_.BodyBytesSent() > 0; }));
  rill_.pause();
  EXPECT_EQ(rill_.state(), rill::kRunPaused);
  paused_phase = true;
  ASSERT_TRUE(Eventually([&] { return zero_reports.load() >= 3; }));  // speed 0 every second while paused
  rill_.pause();  // twice: still paused
  EXPECT_EQ(rill_.state(), rill::kRunPaused);
  paused_phase = false;
  rill_.resume();
  EXPECT_EQ(rill_.state(), rill::kRunDownloading);
  EXPECT_EQ(f.get(), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\p.bin"), rilltest::PatternBytes(0, 400000));
  // After the run, pause and resume cannot leave a state behind.
  rill_.pause();
  rill_.resume();
  rill_.pause();
  EXPECT_EQ(rill_.state(), rill::kRunIdle);
}

TEST_F(RillDownload, StopWhilePausedEndsTheRun) {
  Route r = Pattern(400000);
  r.rate = 100000;
  server_.Set("/f", r);
  auto f = rill_.start(server_.Url("/f"), "C:\\p.bin", nullptr, nullptr, nullptr);
  // Also waiting for the downloading state makes sure the pause has a running transfer to act on.
  ASSERT_TRUE(Eventually([&] { return server_.BodyBytesSent() > 0 && rill_.state() == rill::kRunDownloading; }));
  rill_.pause();
  // Stop must wake the paused run and end it, rather than wait for a resume.
  rill_.stop();
  EXPECT_EQ(f.get(), Result::CANCELED);
  EXPECT_EQ(rill_.state(), rill::kRunIdle);
}

// The callbacks may stop, pause, resume, wait and start again from the run's
// own threads without deadlock.
TEST_F(RillDownload, CallbacksControlTheirOwnRun) {
  Route r = Pattern(400000);
  // At 200000 bytes a second the 400000-byte file takes about two seconds, long enough for the
  // speed callback to be called a second time.
  r.rate = 200000;
  server_.Set("/slow", r);
  server_.Set("/fast", Pattern(5000));
  std::atomic<int> speed_calls{0};
  auto f = rill_.start(server_.Url("/slow"), "C:\\a.bin", nullptr,
                       [&](std::int64_t, std::int64_t) { rill_.wait(); },  // returns at once on its own run
                       [&](std::int64_t) {
                         if (++speed_calls == 2) {
                           rill_.pause();
                           rill_.resume();
                           rill_.stop();
                         }
                       });
  EXPECT_EQ(f.get(), Result::CANCELED);

  std::promise<Result> second;
  // The finish callback waits on its own finished run and then starts a new one, whose result
  // comes back through the promise.
  auto restart = rill_.start(server_.Url("/fast"), "C:\\b.bin",
                             [&](Result first_result) {
                               EXPECT_EQ(first_result, Result::SUCCESSED);
                               rill_.wait();
                               // Start again from the finished run's own callback.
                               rill_.start(server_.Url("/fast"), "C:\\c.bin",
                                           [&](Result x) { second.set_value(x); }, nullptr, nullptr);
                             },
                             nullptr, nullptr);
  EXPECT_EQ(restart.get(), Result::SUCCESSED);
  EXPECT_EQ(second.get_future().get(), Result::SUCCESSED);
  // Waits for the run started from the callback to end before its file is read.
  rill_.wait();
  EXPECT_EQ(machine_.ReadFile(L"C:\\c.bin"), rilltest::PatternBytes(0, 5000));
}

TEST_F(RillDownload, ResumeFetchesOnlyWhatIsMissing) {
  const std::int64_t size = 300000;
  Route stall = Pattern(size);
  stall.stall_after = 120000;
  server_.Set("/f", stall);
  rill_.options().unfinished_slice_policy = 2;  // keep the bytes of the stopped transfer
  auto f = rill_.start(server_.Url("/f"), "C:\\r.bin", nullptr, nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return server_.BodyBytesSent() >= 120000; }));
  // Bytes counted as sent may still be in flight; the short sleep lets the client take them in
  // before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rill_.stop();
  ASSERT_EQ(f.get(), Result::CANCELED);
  server_.ReleaseStalls();
  server_.Set("/f", Pattern(size));
  rill_.options().unfinished_slice_policy = 0;
  size_t before = Gets().size();
  ASSERT_EQ(Run("/f", "C:\\r.bin"), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\r.bin"), rilltest::PatternBytes(0, size));
  auto gets = Gets();
  // Exactly one more GET, covering 120000 to the end, shows the 120000 stored bytes were reused.
  ASSERT_EQ(gets.size(), before + 1);
  EXPECT_EQ(gets.back().range, "bytes=120000-299999");
  EXPECT_NE(Lines().find("Load exist slice success.\n"), std::string::npos);
}

TEST_F(RillDownload, IndexOfAnotherUrlOrSizeStartsOver) {
  const std::int64_t size = 300000;
  Route stall = Pattern(size);
  stall.stall_after = 100000;
  server_.Set("/f", stall);
  rill_.options().unfinished_slice_policy = 2;
  auto f = rill_.start(server_.Url("/f"), "C:\\r.bin", nullptr, nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return server_.BodyBytesSent() >= 100000; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rill_.stop();
  ASSERT_EQ(f.get(), Result::CANCELED);
  server_.ReleaseStalls();
  server_.Set("/g", Pattern(size));
  ASSERT_EQ(Run("/g", "C:\\r.bin"), Result::SUCCESSED);  // another URL: fresh plan
  // The single slice asks for the whole file from byte 0, so nothing of the earlier 100000 bytes
  // was reused.
  EXPECT_EQ(Gets().back().range, "bytes=0-299999");
  EXPECT_EQ(machine_.ReadFile(L"C:\\r.bin"), rilltest::PatternBytes(0, size));
}

TEST_F(RillDownload, CompleteResumedFileIsStillHashChecked) {
  const std::string body(5000, 'z');
  Route r;
  r.body = body;
  server_.Set("/f", r);
  // A planted index claiming every byte, over a temporary file of wrong bytes.
  machine_.WriteFile(L"C:\\dl\\file.bin.rill", std::string(5000, 'X'));
  nlohmann::json j{{"content_md5", ""},
                   {"file_size", 5000},
                   {"redirect_url", server_.Url("/f")},
                   {"slices", nlohmann::json::array({{{"begin", 0}, {"capacity", 5000}, {"end", 4999}, {"index", 1}}})},
                   {"target_tmp_file_path", "C:\\dl\\file.bin.rill"},
                   {"update_time", 0},
                   {"url", server_.Url("/f")}};
  // The index file is the first 29 bytes of kIndexHeader followed by the JSON, the same layout
  // IndexCapacities reads in the kill test.
  machine_.WriteFile(L"C:\\dl\\file.bin.rillindex", std::string(rill::kIndexHeader, 29) + j.dump());
  rill_.options().expected_hash = BytesToHexLower(Md5Bytes(body.data(), body.size()).data(), 16);
  // The index claims every byte, so no GET is made, yet the digest over the wrong bytes still
  // fails the run.
  EXPECT_EQ(Run("/f"), Result::HASH_VERIFY_NOT_PASS);
  EXPECT_FALSE(Exists(L"C:\\dl\\file.bin"));
  EXPECT_TRUE(Gets().empty());
  // Without an expected digest the complete resume is moved into place as is.
  rill_.options().expected_hash.clear();
  // The planted files are still there after the failed check, so this run finds every slice done
  // and moves the file into place.
  EXPECT_EQ(Run("/f"), Result::SUCCESSED);
  EXPECT_NE(Lines().find("All of slices have been downloaded.\n"), std::string::npos);
}

// Header lines ending in a bare LF keep every character of their values.
TEST_F(RillDownload, BareLfHeadersParseExactly) {
  Route r = Pattern(12345);
  r.bare_lf = true;
  // Ranges set to none make the run use one open-ended slice, so a misread value would show up as
  // a Range header.
  r.accept_ranges = "none";
  server_.Set("/lf", r);
  ASSERT_EQ(Run("/lf"), Result::SUCCESSED);
  // The exact size line shows that no character was lost from the length value and no stray one
  // was added.
  EXPECT_NE(Lines().find("File size: 12345.\n"), std::string::npos);
  EXPECT_EQ(Gets().back().range, "");  // "none" was read as none
  EXPECT_EQ(machine_.ReadFile(L"C:\\dl\\file.bin"), rilltest::PatternBytes(0, 12345));
}

// A server that never answers the file-information request cannot hold the
// run forever.
TEST_F(RillDownload, StalledFileInformationGivesUp) {
  Route r = Pattern(10);
  // A 120 s HEAD delay with no retries: the run must give up by its own timeout, well inside the
  // 30 s bound.
  r.head_delay_ms = 120000;
  server_.Set("/mute", r);
  rill_.options().fetch_info_retries = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("/mute"), Result::FETCH_FILE_INFO_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
