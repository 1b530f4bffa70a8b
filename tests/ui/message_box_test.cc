// The message box and the feedback card in a process of their own
// (tests/support/peers/box_peer.cc) with the program's skin, answered from
// outside through vwin: their results, what they show, what their buttons
// do (the SDK caller told "cancel_install", the feedback link and page
// opened) and their report events as the collector receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/window_journal.h"
#include "tests/support/report_collector.h"
#include "tests/support/shell_journal.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

constexpr char kBoxClass[] = "veltris_install_messagebox";
constexpr char kFeedbackClass[] = "veltris_install_feedback_box";

int Vwin(const std::vector<std::string>& args) {
  SpawnedPeer vwin(BuiltProgram("tools/vwin"), args);
  while (vwin.ReadLine()) {
  }
  return vwin.Wait();
}

// What `vwin show --json` prints for the window.
json Shown(const std::string& window_class) {
  SpawnedPeer vwin(BuiltProgram("tools/vwin"), {"show", window_class, "--json"});
  std::string text;
  while (auto line = vwin.ReadLine()) text += *line + "\n";
  EXPECT_EQ(vwin.Wait(), 0);
  return json::parse(text, nullptr, false);
}

json Control(const json& shown, const std::string& name) {
  for (const auto& c : shown["controls"]) {
    if (c.value("name", "") == name) return c;
  }
  ADD_FAILURE() << "no control " << name;
  return json::object();
}

class DialogTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_GT(collector_.port(), 0);
    testsupport::RouteReportHost(machine_, collector_.port());
  }

  std::unique_ptr<SpawnedPeer> StartBox(const std::vector<std::string>& args, SpawnedPeer::Env env = {}) {
    return testsupport::StartPeer("box_peer", env, args);
  }

  // The result line of the peer, once it ended well (a diagnosis the box
  // started may write lines of its own).
  static std::string Result(SpawnedPeer& peer) {
    EXPECT_EQ(peer.Wait(), 0);
    for (const auto& line : peer.Lines()) {
      if (line.rfind("result ", 0) == 0) return line;
    }
    return "<none>";
  }

  // The window events ("vf_...") once `n` have arrived, in the SDK's order.
  std::vector<json> WindowEvents(std::size_t n) {
    std::vector<json> out;
    for (int round = 0; round < 2 && out.size() < n; ++round) {
      collector_.WaitForEvents(n);
      out.clear();
      std::map<int, json> by_seq;
      for (const auto& e : collector_.Events()) {
        if (e["event"].get<std::string>().rfind("vf_", 0) == 0) {
          by_seq[std::stoi(e["params"]["seq"].get<std::string>())] = e;
        }
      }
      for (auto& [seq, e] : by_seq) out.push_back(e);
    }
    return out;
  }

  std::vector<json> ShellJournal() { return testsupport::ShellJournal(machine_); }

  testsupport::Collector collector_;
};

struct ButtonCase {
  const char* name;
  const char* confirm;
  const char* cancel;
  std::vector<std::string> answers;  // controls clicked in turn
  const char* result;
  bool confirm_shown;
  bool cancel_shown;
};

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

class MessageBoxButtons : public DialogTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(MessageBoxButtons, TheResultFollowsTheButtonAndTheBoxShowsItsTexts) {
  const ButtonCase& c = GetParam();
  auto box = StartBox({"message", "removeable_tip_card", "custom_install_card", "安装建议", "该目录所在的D盘不是 NTFS 格式分区",
                       c.confirm, c.cancel},
                      {{"BOX_DISPLAY_NAME", "Kresta"}});
  ASSERT_EQ(Vwin({"wait", kBoxClass, "30"}), 0);
  const json shown = Shown(kBoxClass);
  EXPECT_EQ(shown.value("title", ""), "Kresta");
  EXPECT_EQ(Control(shown, "title_label").value("text", ""), "安装建议");
  EXPECT_EQ(Control(shown, "content_label").value("text", ""), "该目录所在的D盘不是 NTFS 格式分区");
  EXPECT_EQ(Control(shown, "feedback_label").value("text", ""), "加频道反馈");
  EXPECT_EQ(Control(shown, "confirm_btn").value("visible", false), c.confirm_shown);
  EXPECT_EQ(Control(shown, "cancel_btn").value("visible", false), c.cancel_shown);
  if (c.confirm_shown) {
    EXPECT_EQ(Control(shown, "confirm_btn").value("text", ""), c.confirm);
  }
  if (c.cancel_shown) {
    EXPECT_EQ(Control(shown, "cancel_btn").value("text", ""), c.cancel);
  }

  for (const auto& answer : c.answers) ASSERT_EQ(Vwin({"answer", kBoxClass, answer}), 0);
  EXPECT_EQ(Result(*box), c.result);

  // Without a cancel button the confirm button moves to the middle.
  bool centred = false;
  for (const auto& e : platform::ReadWindowJournal()) {
    centred |= e.value("event", "") == "control_changed" && e.value("control", "") == "confirm_btn" &&
               e.value("property", "") == "padding" && e.value("value", "") == "196,0,0,0";
  }
  EXPECT_EQ(centred, !c.cancel_shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBoxButtons,
    ::testing::Values(ButtonCase{"Confirm", "确定", "取消", {"confirm_btn"}, "result 1", true, true},
                      ButtonCase{"Cancel", "确定", "取消", {"cancel_btn"}, "result 2", true, true},
                      ButtonCase{"CloseButton", "确定", "取消", {"close_btn"}, "result 8", true, true},
                      ButtonCase{"LoneConfirm", "确定", "", {"confirm_btn"}, "result 1", true, false},
                      // No button at all: a click on the hidden confirm button does
                      // nothing; only the close button ends the box.
                      ButtonCase{"NoButtons", "", "", {"confirm_btn", "close_btn"}, "result 8", false, false}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) { return info.param.name; });

TEST_F(DialogTest, ConfirmingTellsTheSdkCallerTheInstallIsCancelledAndReportsTheCard) {
  SpawnedPeer sdk(BuiltProgram("tools/vipc"), {"listen", "--kind", "20001"});
  auto ready = sdk.ReadLine();
  ASSERT_TRUE(ready && ready->rfind("# listening", 0) == 0);
  auto box = StartBox({"message", "quit_install_card", "installing_card", "退出安装", "确定要退出安装Kresta程序吗？",
                       "退出", "取消"},
                      {{"BOX_SDK_PRODUCT", "Tolvern"}});
  ASSERT_EQ(Vwin({"answer", kBoxClass, "confirm_btn"}), 0);
  EXPECT_EQ(Result(*box), "result 1");

  auto line = sdk.ReadLine();
  ASSERT_TRUE(line);
  const json packet = json::parse(*line);
  EXPECT_EQ(packet["msg_id"], 80005);
  EXPECT_EQ(packet["data"], R"({"product_id":"Tolvern","state":"cancel_install"})");
  sdk.Kill(SIGTERM);

  // Shown: five elements begin; the click; destroyed: five elements end.
  // The report queue promises no order between the first reports it queues
  // and a click reported inline while they wait, so the kinds are compared
  // apart.
  const std::vector<std::string> elements = {"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                             "feedback_icon"};
  auto events = WindowEvents(11);
  ASSERT_EQ(events.size(), 11u);
  std::map<std::string, std::vector<std::string>> shown;
  for (const auto& e : events) {
    const json& p = e["params"];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(p.value("card_id", ""), "quit_install_card");
    EXPECT_EQ(p.value("source_card_id", ""), "installing_card");
    shown[e["event"].get<std::string>()].push_back(p.value("element_id", ""));
    if (e["event"] == "vf_clck") {
      EXPECT_TRUE(p.contains("duration_time"));
    }
  }
  // Nor between reports of one kind, once some go inline while others wait.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(shown["vf_imp"]), sorted(elements));
  EXPECT_EQ(shown["vf_clck"], std::vector<std::string>{"confirm_btn"});
  EXPECT_EQ(sorted(shown["vf_imp_end"]), sorted(elements));
}

TEST_F(DialogTest, TheFeedbackLinkOpensTheGroupAndTheBoxStays) {
  auto box = StartBox({"message", "install_failed_card", "installing_card", "Kresta安装失败", "请重新安装", "取消安装", ""});
  ASSERT_EQ(Vwin({"wait", kBoxClass, "30"}), 0);
  ASSERT_EQ(Vwin({"click", kBoxClass, "feedback_label"}), 0);
  ASSERT_EQ(Vwin({"answer", kBoxClass, "close_btn"}), 0);
  EXPECT_EQ(Result(*box), "result 8");
  int opened = 0;
  for (const auto& e : ShellJournal()) opened += e.value("file", "").rfind("https://", 0) == 0;
  EXPECT_EQ(opened, 1) << "the group link, once";
  bool clicked = false;
  for (const auto& e : WindowEvents(12)) {
    clicked |= e["event"] == "vf_clck" && e["params"].value("element_id", "") == "feedback_label";
  }
  EXPECT_TRUE(clicked);
}

struct FeedbackCase {
  const char* name;
  bool clear_diagnosis;
  const char* button;
  const char* result;
  const char* opened_part;  // a part of the address opened, or null
  const char* setup;        // the click's "setup", or null
};

void PrintTo(const FeedbackCase& c, std::ostream* os) { *os << c.name; }

class FeedbackCard : public DialogTest, public ::testing::WithParamInterface<FeedbackCase> {};

TEST_P(FeedbackCard, TheButtonsOpenTheirPageWithOrWithoutDiagnosis) {
  const FeedbackCase& c = GetParam();
  auto box = StartBox({"feedback", "installing_card"});
  ASSERT_EQ(Vwin({"wait", kFeedbackClass, "30"}), 0);
  EXPECT_TRUE(Control(Shown(kFeedbackClass), "diagnosis_option").value("selected", false));
  if (c.clear_diagnosis) {
    ASSERT_EQ(Vwin({"click", kFeedbackClass, "diagnosis_option"}), 0);
  }
  ASSERT_EQ(Vwin({"answer", kFeedbackClass, c.button}), 0);
  EXPECT_EQ(Result(*box), c.result);

  std::vector<std::string> opened;
  for (const auto& e : ShellJournal()) opened.push_back(e.value("file", ""));
  if (c.opened_part == nullptr) {
    EXPECT_TRUE(opened.empty());
  } else {
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find(c.opened_part), std::string::npos) << opened[0];
  }
  // A diagnosis puts its path on the clipboard; none leaves it alone.
  const bool diagnosis = c.opened_part != nullptr && !c.clear_diagnosis;
  EXPECT_EQ(fs::exists(machine_.root() / "clipboard"), diagnosis);

  // Three elements begin, the click, three end (the click may come before
  // impressions the report queue still holds).
  auto events = WindowEvents(7);
  ASSERT_EQ(events.size(), 7u);
  std::map<std::string, std::vector<json>> by_kind;
  for (const auto& e : events) by_kind[e["event"].get<std::string>()].push_back(e);
  ASSERT_EQ(by_kind["vf_clck"].size(), 1u);
  EXPECT_EQ(by_kind["vf_imp"].size(), 3u);
  EXPECT_EQ(by_kind["vf_imp_end"].size(), 3u);
  const json& click = by_kind["vf_clck"][0];
  EXPECT_EQ(click["params"].value("card_id", ""), "install_feedback_tip_card");
  EXPECT_EQ(click["params"].value("source_card_id", ""), "installing_card");
  EXPECT_EQ(click["params"].value("element_id", ""), c.button);
  if (c.setup == nullptr) {
    EXPECT_FALSE(click["params"].contains("setup"));
  } else {
    EXPECT_EQ(click["params"].value("setup", ""), c.setup);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedbackCard,
    ::testing::Values(FeedbackCase{"JoinWithoutDiagnosis", true, "joinvexo_btn", "result 1", "https://", "disable"},
                      FeedbackCase{"ForumWithDiagnosis", false, "forum_btn", "result 2", "https://", "enable"},
                      FeedbackCase{"Close", false, "close_btn", "result 8", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<FeedbackCase>& info) { return info.param.name; });

}  // namespace
