// The device-identity client against a stand-in "dravi.dll". Its state is
// once per process, so every scenario runs in a fresh second process
// (tests/helpers/probe_peer.cc) on the test's machine.
#include "common/probes/dravi_kuvo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/probe_peer.h"
#include "tests/support/process_log.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

constexpr wchar_t kProgram[] = L"C:\\Program Files\\Veltris\\VeltrisInstaller.exe";
// Path the built library is copied to by PlaceLibrary, in the same folder as the program path
// written in SetUp.
constexpr wchar_t kLibrary[] = L"C:\\Program Files\\Veltris\\dravi.dll";
// App key that every recorded a1 and b call is expected to carry; the tests compare it as text
// only.
constexpr char kDraviAppKey[] = "7KNP0DTD04ORTLJ9";


// Each scenario runs its steps in a new peer process, so the client's once-per-process state
// starts empty every time. The steering folder under the machine root carries data both ways:
// Steer writes the text a step of the form steer:name=text would write, and the library appends
// each call it receives to calls.jsonl, which Calls reads back after the peer has ended.
class DraviTest : public testsupport::MachineTest {
 protected:
  // The environment is set before any peer starts, because each peer inherits it. Overwrite mode 1
  // replaces values left by an earlier test in the same process. DRAVI_LIBRARY_SOURCE and
  // DRAVI_LIBRARY_TARGET name the built file and the same target path as kLibrary.
  void SetUp() override {
    machine_.Update([](json& j) { j["program_path"] = "C:\\Program Files\\Veltris\\VeltrisInstaller.exe"; });
    steering_ = machine_.root() / "dravi_stand_in";
    std::filesystem::create_directories(steering_);
    ::setenv("DRAVI_STAND_IN_DIR", steering_.c_str(), 1);
    ::setenv("DRAVI_LIBRARY_SOURCE", testsupport::BuiltProgram("stand_ins/dravi_stand_in.so").c_str(), 1);
    ::setenv("DRAVI_LIBRARY_TARGET", "C:\\Program Files\\Veltris\\dravi.dll", 1);
  }

  // Must be called before Run for the first peer to find the library. Tests that leave it out see
  // the no-library behaviour.
  void PlaceLibrary() { testsupport::PlaceBuiltFile(machine_, kLibrary, "stand_ins/dravi_stand_in.so"); }

  // Truncating replaces an earlier answer whole, and binary mode keeps the text byte for byte.
  void Steer(const std::string& name, const std::string& text) {
    std::ofstream(steering_ / name, std::ios::binary | std::ios::trunc) << text;
  }

  // Returns the lines the peer prints. Steps such as place and steer:... print nothing, so the
  // list of lines can be shorter than the list of steps.
  Lines Run(const Lines& steps) { return testsupport::RunProbePeer(steps); }

  // The stand-in library's calls, in order.
  std::vector<json> Calls() const {
    // A missing calls.jsonl makes the stream fail, the loop body never runs, and the result is an
    // empty list. A malformed line makes json::parse throw.
    std::vector<json> calls;
    std::ifstream in(steering_ / "calls.jsonl", std::ios::binary);
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }
  // Keeps the recorded order while dropping calls whose export field differs.
  std::vector<json> Calls(const std::string& export_name) const {
    std::vector<json> out;
    for (const auto& call : Calls()) {
      if (call["export"] == export_name) out.push_back(call);
    }
    return out;
  }

  // The report SDK's device id on this machine, as a fresh process sees it.
  std::string DeviceId() {
    Lines lines = Run({"devid"});
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0].substr(6);
  }

  std::filesystem::path steering_;
};

// Three gets and one ensure in one process still reach the library once for a1 and once for b. The
// later answers come from the kept id.
TEST_F(DraviTest, StartsWithTheAppKeyAndTheDeviceIdAndCachesTheId) {
  PlaceLibrary();
  Steer("b", "id:DRAVI-1");
  const std::string device_id = DeviceId();
  ASSERT_FALSE(device_id.empty());
  EXPECT_EQ(Run({"get", "get", "ensure", "get"}), (Lines{"dravi:DRAVI-1", "dravi:DRAVI-1", "ensure:1", "dravi:DRAVI-1"}));

  auto starts = Calls("a1");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["app_key"], kDraviAppKey);
  EXPECT_EQ(starts[0]["reserved_null"], true);
  EXPECT_EQ(starts[0]["second"], "");
  // The config text is a one-key JSON object made from the report SDK's device id, in the form
  // MapToJson gives.
  EXPECT_EQ(starts[0]["config"], "{\"GUID\":\"" + device_id + "\"}");
  EXPECT_EQ(starts[0]["third"], "");
  EXPECT_EQ(starts[0]["flag"], 1);
  auto ids = Calls("b");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0]["app_key"], kDraviAppKey);
  // The id buffer handed to the b call has size 70. This is the limit that
  // AnIdWithoutTerminatorIsCutToTheBuffer relies on.
  EXPECT_EQ(ids[0]["size"], 70);
}

// There are seven steps but six lines, because place prints nothing. Before place, every getter
// gives an empty answer and ensure gives 0. The get after place reaches the copied library.
TEST_F(DraviTest, WithoutTheLibraryEveryGetterIsEmptyAndEachCallTriesAgain) {
  Steer("b", "id:LATE-ID");
  EXPECT_EQ(Run({"get", "kuvo40", "ensure", "get", "place", "get", "kuvo40"}),
            (Lines{"dravi:", "kuvo40:", "ensure:0", "dravi:", "dravi:LATE-ID", "kuvo40:LATE-ID"}));
  // Only the attempt after the library appeared reached it.
  EXPECT_EQ(Calls("a1").size(), 1u);
  // A count of one for each export shows that the earlier attempts never reached any library,
  // since calls are only recorded by the library itself.
  EXPECT_EQ(Calls("b").size(), 1u);
}

// How the start export answers, and the starts it sees.
struct StartCase {
  const char* name;
  // Written as the a1 steering file before the case runs, and replaced by any steer:a1=... step
  // inside it.
  const char* a1_mode;
  Lines steps;
  Lines expected;
  // (configuration is the device id's, flag) of each start call in order
  std::vector<std::pair<bool, int>> starts;
};

// Trace of the third case: the first get makes an a1 call with the GUID config and flag 1, then a
// retry with an empty config and flag 0, and both fail, giving "dravi:". ensure repeats that pair
// and gives 0. After steer:a1=ok, the get succeeds on its first attempt. That is five a1 calls in
// all.
TEST_F(DraviTest, AFailedStartIsRetriedWithoutConfigurationAndFlagZero) {
  const std::vector<StartCase> cases = {
      {"started at once", "ok", {"get", "get"}, {"dravi:ID", "dravi:ID"}, {{true, 1}}},
      {"refuses the GUID configuration", "fail_guid", {"get", "get"}, {"dravi:ID", "dravi:ID"},
       {{true, 1}, {false, 0}}},
      {"refuses every start until told otherwise",
       "fail",
       {"get", "ensure", "steer:a1=ok", "get"},
       {"dravi:", "ensure:0", "dravi:ID"},
       {{true, 1}, {false, 0}, {true, 1}, {false, 0}, {true, 1}}},
  };
  PlaceLibrary();
  Steer("b", "id:ID");
  const std::string device_id = DeviceId();
  // The device id is fetched once outside the loop, because it depends on the machine and not on
  // the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the log makes each case count only its own calls.
    std::filesystem::remove(steering_ / "calls.jsonl");
    Steer("a1", c.a1_mode);
    EXPECT_EQ(Run(c.steps), c.expected);
    auto starts = Calls("a1");
    ASSERT_EQ(starts.size(), c.starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      // The retry passes an empty text, not "{}".
      EXPECT_EQ(starts[i]["config"], c.starts[i].first ? "{\"GUID\":\"" + device_id + "\"}" : "") << i;
      EXPECT_EQ(starts[i]["flag"], c.starts[i].second) << i;
      EXPECT_EQ(starts[i]["app_key"], kDraviAppKey) << i;
    }
    // b is reached only after some a1 call succeeded. In every case this happens exactly once.
    EXPECT_EQ(Calls("b").size(), 1u);
  }
}

// An empty id and a failed b call are both left uncached, so each get asks again. Once LATE
// arrives it is kept, and OTHER is never fetched. That makes three b calls (empty, empty, LATE)
// and still only one a1 call.
TEST_F(DraviTest, AnEmptyOrFailedIdIsAskedForAgainThenKept) {
  PlaceLibrary();
  for (const char* no_id : {"id:", "fail"}) {
    SCOPED_TRACE(no_id);
    std::filesystem::remove(steering_ / "calls.jsonl");
    Steer("b", no_id);
    EXPECT_EQ(Run({"get", "get", "steer:b=id:LATE", "get", "steer:b=id:OTHER", "get"}),
              (Lines{"dravi:", "dravi:", "dravi:LATE", "dravi:LATE"}));
    EXPECT_EQ(Calls("a1").size(), 1u);
    EXPECT_EQ(Calls("b").size(), 3u);
  }
}

// With "fill" the b answer occupies the whole buffer with no terminator. 69 characters come back,
// one fewer than the size of 70 recorded for the b call.
TEST_F(DraviTest, AnIdWithoutTerminatorIsCutToTheBuffer) {
  PlaceLibrary();
  Steer("b", "fill");
  EXPECT_EQ(Run({"get"}), (Lines{"dravi:" + std::string(69, 'x')}));
}

// The threads step prints the ids the eight threads saw. A single SHARED entry means they all got
// the same one, and the call counts show one a1 call and one b call between them.
TEST_F(DraviTest, ManyThreadsStartTheLibraryOnceAndSeeOneId) {
  PlaceLibrary();
  Steer("b", "id:SHARED");
  EXPECT_EQ(Run({"threads:8", "get"}), (Lines{"threads:SHARED;", "dravi:SHARED"}));
  EXPECT_EQ(Calls("a1").size(), 1u);
  EXPECT_EQ(Calls("b").size(), 1u);
}

// The channel decides whether the environment fields carry identifiers; the
// Dravi id itself is always there for the report parameter.
TEST_F(DraviTest, ThePartnerChannelSuppressesIdentifiersButNotTheDraviId) {
  PlaceLibrary();
  Steer("b", "id:DRAVI-9");
  const std::string device_id = DeviceId();
  // Without partner, kuvo40 carries the Dravi id and kuvo32 the report SDK's device id.
  EXPECT_EQ(Run({"iskuvo", "get", "kuvo40", "kuvo32"}),
            (Lines{"iskuvo:false", "dravi:DRAVI-9", "kuvo40:DRAVI-9", "kuvo32:" + device_id}));
  // partner comes first in the steps, before any getter. Afterwards iskuvo is true, both
  // environment fields are empty, and get still returns the Dravi id.
  EXPECT_EQ(Run({"partner", "iskuvo", "get", "kuvo40", "kuvo32"}),
            (Lines{"iskuvo:true", "dravi:DRAVI-9", "kuvo40:", "kuvo32:"}));
}

// Between log:probe and endlog the verdict is asked for more than once, through iskuvo directly
// and through the kuvo getters. The log must still hold exactly one isKuvo message. sdk_channel is
// 1 when the verdict is false and 0 when it is true.
TEST_F(DraviTest, TheVerdictIsLoggedOnceWithTheProgramPath) {
  struct Case {
    Lines steps;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"log:probe", "iskuvo", "iskuvo", "kuvo32", "endlog"},
       R"([dravi_kuvo::DraviKuvo::isKuvo]process "C:\Program Files\Veltris\VeltrisInstaller.exe" isKuvo: false, )"
       R"(sdk_channel: 1)"},
      {{"partner", "log:probe", "kuvo40", "iskuvo", "endlog"},
       R"([dravi_kuvo::DraviKuvo::isKuvo]process "C:\Program Files\Veltris\VeltrisInstaller.exe" isKuvo: true, )"
       R"(sdk_channel: 0)"},
  };
  for (const auto& c : cases) {
    Lines lines = Run(c.steps);
    std::string log_path;
    for (const auto& l : lines) {
      // rfind(prefix, 0) == 0 is a prefix test. If several logpath lines appear, the last one
      // wins.
      if (l.rfind("logpath:", 0) == 0) log_path = l.substr(8);
    }
    ASSERT_FALSE(log_path.empty());
    // Widening byte by byte keeps only ASCII paths intact, which holds for the machine's log paths
    // here.
    const std::string text = machine_.ReadFile(std::wstring(log_path.begin(), log_path.end()));
    EXPECT_EQ(testsupport::ProcessLog::Messages(text, "isKuvo"), Lines{c.line}) << text;
  }
}

// Each case gets a fresh TempMachine with nothing placed unless its stage function puts something
// there. A stage of nullptr means no dravi.dll exists anywhere. "load!" names no folder, and
// "load:" or "init:" with nothing after the colon names the program's folder.
TEST(DraviLoad, LoadAndStartGiveTheirErrorCodes) {
  using Stage = std::function<void(testsupport::TempMachine&)>;
  auto place_as = [](const wchar_t* path, const char* built) -> Stage {
    return [path, built](testsupport::TempMachine& m) { testsupport::PlaceBuiltFile(m, path, built); };
  };
  struct Case {
    const char* name;
    Stage stage;
    Lines steps;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"no folder", nullptr, {"load!"}, {"load:7"}},
      {"missing in the program's folder", nullptr, {"load:", "init:"}, {"load:3", "init:3"}},
      {"missing in a given folder", nullptr, {"load:C:\\Program Files\\Elsewhere"}, {"load:3"}},
      {"not a library",
       [](testsupport::TempMachine& m) { m.WriteFile(L"C:\\Program Files\\Broken\\dravi.dll", "text"); },
       {"load:C:\\Program Files\\Broken", "init:C:\\Program Files\\Broken"},
       {"load:4", "init:4"}},
      {"no start export", place_as(L"C:\\Program Files\\Other\\dravi.dll", "stand_ins/stand_in_library.so"),
       {"init:C:\\Program Files\\Other", "init:C:\\Program Files\\Other"}, {"init:5", "init:5"}},
      {"start refused", place_as(kLibrary, "stand_ins/dravi_stand_in.so"),
       {"steer:a1=fail", "init:", "steer:a1=ok", "init:", "init:"}, {"init:6", "init:0", "init:0"}},
      // Beside a program where users can write (the installer in the
      // user's Downloads, where a browser saves what it downloads): the
      // library is not loaded and counts as missing. Through an
      // administrator's link to such a folder: the link is not followed,
      // the library not loaded (as through a user's link).
      {"beside a program in Downloads", place_as(L"C:\\Users\\User\\Downloads\\dravi.dll",
                                                 "stand_ins/dravi_stand_in.so"),
       {"load:C:\\Users\\User\\Downloads", "init:C:\\Users\\User\\Downloads"}, {"load:3", "init:3"}},
      {"through an administrator's link to a folder users can write",
       [](testsupport::TempMachine& m) {
         testsupport::PlaceBuiltFile(m, L"C:\\Keep\\dravi.dll", "stand_ins/dravi_stand_in.so");
         std::filesystem::create_directories(m.Host(L"C:\\Program Files\\Linked").parent_path());
         std::filesystem::create_directory_symlink(m.Host(L"C:\\Keep"), m.Host(L"C:\\Program Files\\Linked"));
       },
       {"load:C:\\Program Files\\Linked"}, {"load:4"}},
      // Once loaded, the library is kept whatever folder is named later.
      {"loaded once", place_as(kLibrary, "stand_ins/dravi_stand_in.so"),
       {"load:", "load:C:\\Program Files\\Elsewhere", "load!"}, {"load:0", "load:0", "load:0"}},
  };
  // A new machine and steering folder per case keep placed files and recorded calls from leaking
  // between cases. The environment variable is set before the stage runs and before the peer
  // starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempMachine machine;
    machine.Update([](json& j) { j["program_path"] = "C:\\Program Files\\Veltris\\VeltrisInstaller.exe"; });
    const std::filesystem::path steering = machine.root() / "steer";
    std::filesystem::create_directories(steering);
    ::setenv("DRAVI_STAND_IN_DIR", steering.c_str(), 1);
    // Stages run before the peer starts, so the library, broken file or link already exists when
    // the first step looks.
    if (c.stage) c.stage(machine);
    EXPECT_EQ(testsupport::RunProbePeer(c.steps), c.expected);
  }
}

// A map of texts as a JSON object: keys as they are, values escaped.
TEST(DraviMapToJson, EscapesValuesOnly) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    Map map;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{{"GUID", "abc-123"}}, R"({"GUID":"abc-123"})"},
      {{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
      {{{"k", "a\tb"}}, R"({"k":"a\tb"})"},
      {{{"k", "x\x1Fy"}}, R"({"k":"x\u001Fy"})"},
      {{{"k", "\x01"}}, R"({"k":"\u0001"})"},
      {{{"k", "\b\f\n\r"}}, R"({"k":"\b\f\n\r"})"},
      {{{"k", "say \"hi\" \\ bye"}}, R"({"k":"say \"hi\" \\ bye"})"},
      {{{"k\"ey", "v"}}, "{\"k\"ey\":\"v\"}"},
      {{{"k", "\xE4\xB8\xAD\xE6\x96\x87"}}, "{\"k\":\"\xE4\xB8\xAD\xE6\x96\x87\"}"},
      {{{"k", "\xE4\xB8\xAD\t\x7F"}}, "{\"k\":\"\xE4\xB8\xAD\\t\x7F\"}"},
      {{{"k", ""}}, R"({"k":""})"},
  };
  // The expected text is streamed so that a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(dravi_kuvo::MapToJson(c.map), c.json) << c.json;
}

}  // namespace
