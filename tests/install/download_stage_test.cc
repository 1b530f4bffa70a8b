// The download stage of the install job against the local gateway: the
// component filter, archives already present, the MD5 check of a download,
// the stall watch, cancels between attempts, and the WinHTTP fallback after
// a last attempt that the stall watch ended.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "src/install/install.h"
#include "tests/install/job_harness.h"
#include "tests/support/gateway_peer.h"

namespace {

namespace fs = std::filesystem;
using jobtest::RecordingFrontEnd;

data::Component Make(const std::string& name, ComponentType type) {
  data::Component c;
  c.name = name;
  c.type = type;
  return c;
}

std::vector<std::string> NamesOf(const std::vector<data::Component>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

TEST(FilterComponentsTest, EngineTypeAndClientTypeChooseTheEngines) {
  const std::vector<data::Component> all = {Make("main", kComponentTypeMain), Make("engine", kComponentTypeEngine),
                                            Make("companion", kComponentTypeEngineCompanion),
                                            Make("alternate", kComponentTypeAlternateEngine),
                                            Make("other", static_cast<ComponentType>(7))};
  struct Case {
    int client_type;
    int engine_type;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {0, 0, {"main"}},
      {-1, 1, {"main", "engine", "companion"}},
      {4, 1, {"main", "engine", "companion", "alternate"}},
      {0, 2, {"main", "alternate"}},
      {4, 0, {"main", "alternate"}},
  };
  for (const auto& c : cases) {
    auto list = all;
    FilterComponents(list, c.client_type, c.engine_type);
    EXPECT_EQ(NamesOf(list), c.kept) << c.client_type << "/" << c.engine_type;
  }
}

class DownloadStageTest : public ::testing::Test {
 protected:
  explicit DownloadStageTest(double time_scale = 0.01) : machine_(StagedMachine(time_scale)) {
    jobtest::PrepareProduct();
    g_config->install_action = 0;
    g_config->sdk_product = "";
  }
  static testsupport::MachineSetup StagedMachine(double time_scale) {
    testsupport::MachineSetup desc;
    desc.time_scale = time_scale;
    desc.extra["processor"] = {{"active_count", 1}};
    return desc;
  }

  // A component served by the gateway at /files/<name>.7z.
  data::Component Serve(const std::string& name, const std::string& content) {
    gateway_.File(name + ".7z", content);
    data::Component c = Make(name, kComponentTypeMain);
    c.url = "https://pcapi.morvane.com/files/" + name + ".7z";
    c.md5 = Md5Hex(content);
    c.size = content.size();
    return c;
  }
  std::wstring Archive(const std::string& name) {
    return std::wstring(jobtest::kDownloadDir) + L"\\" + std::wstring(name.begin(), name.end()) + L".7z";
  }
  std::size_t RequestsFor(const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : gateway_.Requests()) n += r.value("path", "") == "/files/" + name + ".7z";
    return n;
  }

  testsupport::TempMachine machine_;
  testsupport::GatewayPeer gateway_{machine_};
  std::shared_ptr<RecordingFrontEnd> front_end_ = std::make_shared<RecordingFrontEnd>();
};

class TestInstall : public Install {
 public:
  using Install::Install;
  void SetComponents(std::vector<data::Component> list) { components = std::move(list); }
};

TEST_F(DownloadStageTest, DownloadsAreCheckedAndPresentArchivesKept) {
  auto a = Serve("A", std::string(300000, 'a'));
  auto b = Serve("B", "bytes of b");
  TestInstall job(front_end_);
  job.SetComponents({a, b});
  EXPECT_FALSE(job.CheckComponentCache());
  ASSERT_TRUE(job.Download()) << g_config->error_code();
  EXPECT_EQ(machine_.ReadFile(Archive("B")), "bytes of b");
  EXPECT_EQ(g_config->current_component(), "");

  // Present with the listed MD5 in any case: kept; present with another one:
  // deleted by the check.
  const std::size_t gets = RequestsFor("A");
  for (auto& ch : a.md5) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  machine_.WriteFile(Archive("B"), "changed");
  TestInstall again(front_end_);
  again.SetComponents({a, b});
  EXPECT_FALSE(again.CheckComponentCache());
  EXPECT_TRUE(fs::exists(machine_.Host(Archive("A"))));
  EXPECT_FALSE(fs::exists(machine_.Host(Archive("B"))));
  ASSERT_TRUE(again.Download());
  EXPECT_EQ(RequestsFor("A"), gets) << "a kept archive is not fetched again";
  EXPECT_TRUE(again.CheckComponentCache());
}

// A run killed after the downloader moved the finished archive into place
// and before it removed the resume index left the index beside a whole
// archive: the next run finds the archive whole, removes the index and
// fetches nothing again, whether every archive is there or another one is
// still to come. An index beside an archive still to come stays for it.
TEST_F(DownloadStageTest, AStaleResumeIndexBesideAWholeArchiveGoes) {
  for (const bool another_to_come : {false, true}) {
    SCOPED_TRACE(another_to_come ? "another archive to come" : "every archive there");
    const std::string name = another_to_come ? "C" : "A";
    auto whole = Serve(name, std::string(200000, 'w'));
    machine_.WriteFile(Archive(name), std::string(200000, 'w'));
    const std::wstring index = Archive(name) + L".rillindex";
    machine_.WriteFile(index, "RILL:SLICE-FILE-DOWNLOAD(2.0){}");
    std::vector<data::Component> list = {whole};
    if (another_to_come) {
      list.push_back(Serve("D", "bytes of d"));
      machine_.WriteFile(Archive("D") + L".rillindex", "RILL:SLICE-FILE-DOWNLOAD(2.0){}");
    }
    TestInstall job(front_end_);
    job.SetComponents(list);
    EXPECT_EQ(job.CheckComponentCache(), !another_to_come);
    EXPECT_FALSE(fs::exists(machine_.Host(index)));
    if (another_to_come) {
      EXPECT_TRUE(fs::exists(machine_.Host(Archive("D") + L".rillindex")));
    }
    if (another_to_come) {
      ASSERT_TRUE(job.Download()) << g_config->error_code();
    }
    EXPECT_EQ(RequestsFor(name), 0u) << "the whole archive is not fetched again";
    EXPECT_EQ(machine_.ReadFile(Archive(name)), std::string(200000, 'w'));
  }
}

TEST_F(DownloadStageTest, ADownloadWithAnotherMd5FailsWithCode7) {
  auto a = Serve("A", "served bytes");
  a.md5 = "0123456789abcdef0123456789abcdef";
  TestInstall job(front_end_);
  job.SetComponents({a});
  EXPECT_FALSE(job.Download());
  EXPECT_EQ(g_config->error_code(), kInstMd5Mismatch);
  EXPECT_EQ(g_config->detail_code(0), 1);
  EXPECT_EQ(g_config->detail_code(1), 12);
  EXPECT_EQ(g_config->error_message(0), a.url);
  EXPECT_EQ(g_config->error_message(1), Md5Hex(std::string("served bytes")));
}

// The stall watch: 31 silent ticks make a pause-and-resume cycle, the fourth
// cycle a restart; the shown offset grows by 1 every 5 silent ticks. While
// the user has paused it does not count at all.
TEST_F(DownloadStageTest, TheStallWatchRestartsOnTheFourthStallAndIgnoresAUserPause) {
  TestInstall job(front_end_);
  std::atomic<double> offset{0.0};
  job.Pause();
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(job.SpeedBasedRetryStrategy(0, offset)) << i;
  EXPECT_EQ(offset.load(), 0.0);
  job.Resume();
  int restarted_at = -1;
  for (int i = 1; i <= 4 * 31 && restarted_at < 0; ++i) {
    if (job.SpeedBasedRetryStrategy(0, offset)) restarted_at = i;
  }
  EXPECT_EQ(restarted_at, 4 * 31);
  EXPECT_EQ(offset.load(), 24.0);
  EXPECT_FALSE(job.SpeedBasedRetryStrategy(100, offset)) << "speed clears the count";
}

TEST_F(DownloadStageTest, ProgressWithoutATotalSizeDividesByNothing) {
  TestInstall job(front_end_);
  // The first call starts the 0.5 s clock; a later one is reported.
  for (int i = 0; i < 10000 && front_end_->notices().empty(); ++i) {
    job.OnProgress(50, 0, kComponentTypeMain);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto notices = front_end_->notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].code, kStateDownloading);
  ASSERT_TRUE(notices[0].percent);
  EXPECT_TRUE(std::isfinite(*notices[0].percent));
  EXPECT_EQ(*notices[0].percent, 0.0);
}

// The downloader's result as a test decides it, so that the fallback's
// decision can be seen without fifteen real attempts.
class ScriptedRetryInstall : public TestInstall {
 public:
  ScriptedRetryInstall(std::weak_ptr<IInstallNotify> notify, bool stall_restart)
      : TestInstall(std::move(notify)), stall_restart_(stall_restart) {}
  rill::Result DownloadWithRetry(const std::wstring&, const data::Component&, bool* stall_restart) override {
    if (stall_restart != nullptr) *stall_restart = stall_restart_;
    return rill::Result::CANCELED;
  }

 private:
  bool stall_restart_;
};

TEST_F(DownloadStageTest, ALastAttemptEndedByTheStallWatchFallsBackToWinHttp) {
  auto a = Serve("A", "fallback bytes");
  ScriptedRetryInstall job(front_end_, true);
  EXPECT_TRUE(job.DoDownload(Archive("A"), a)) << g_config->error_code();
  EXPECT_EQ(g_config->error_code(), kInstSuccess);
  EXPECT_EQ(machine_.ReadFile(Archive("A")), "fallback bytes");
  EXPECT_EQ(RequestsFor("A"), 1u);
}

TEST_F(DownloadStageTest, ACancelledDownloadDoesNotFallBack) {
  auto a = Serve("A", "bytes");
  ScriptedRetryInstall job(front_end_, false);
  EXPECT_FALSE(job.DoDownload(Archive("A"), a));
  EXPECT_EQ(g_config->error_code(), kInstUserCancel);
  EXPECT_EQ(RequestsFor("A"), 0u);
}

// Real time: the pause between two attempts lasts two real seconds.
class DownloadRetryTest : public DownloadStageTest {
 protected:
  DownloadRetryTest() : DownloadStageTest(1.0) {}
};

TEST_F(DownloadRetryTest, ACancelDuringThePauseBetweenAttemptsEndsTheDownloadAtOnce) {
  data::Component missing = Make("Missing", kComponentTypeMain);
  missing.url = "https://pcapi.morvane.com/files/Missing.7z";  // 404: every attempt fails
  missing.md5 = "0123456789abcdef0123456789abcdef";
  TestInstall job(front_end_);
  job.SetComponents({missing});
  std::thread canceller([&] {
    while (RequestsFor("Missing") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    job.Cancel();
  });
  EXPECT_FALSE(job.DoDownload(Archive("Missing"), missing));
  canceller.join();
  EXPECT_EQ(g_config->error_code(), kInstUserCancel);
  EXPECT_LT(RequestsFor("Missing"), 15u);
}

}  // namespace
