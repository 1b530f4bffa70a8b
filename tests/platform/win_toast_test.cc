/*
 * Tests WinToast against the temporary machine, which writes each shown toast as one JSON object
 * per line in toast_journal.jsonl under the machine root. The fixture reads that file back. Kit
 * sets the application name and model id on the instance before initialize, and TwoLines builds
 * the same long, default-audio template each time. Successful shows get consecutive ids. A failed
 * initialise or a failed show leaves the journal empty.
 */
#include "platform/win_toast.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/support/temp_machine.h"

namespace {

using WinToastLib::WinToast;
using WinToastLib::WinToastTemplate;

// A handler whose callbacks do nothing. Each showToast call gets a fresh one; passing nullptr
// instead is rejected with InvalidHandler.
class QuietHandler : public WinToastLib::IWinToastHandler {
 public:
  void toastActivated() const override {}
  void toastActivated(int) const override {}
  void toastDismissed(WinToastDismissalReason) const override {}
  void toastFailed() const override {}
};

class WinToastTest : public testsupport::MachineTest {
 protected:
  // Returns an empty vector when the journal file does not exist, because getline on an unopened
  // stream fails at once. Every line must be valid JSON, otherwise parse throws.
  std::vector<nlohmann::json> Journal() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(machine_.root() / "toast_journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Sets both the name and the model id from one string on each call. A case that passes an empty
  // name therefore gets an empty model id, which initialize rejects with InvalidAppUserModelID.
  static WinToast* Kit(const std::wstring& name = L"墨岚舟匣安装器") {
    WinToast* kit = WinToast::instance();
    kit->setAppName(name);
    kit->setAppUserModelId(name);
    return kit;
  }

  static WinToastTemplate TwoLines(const std::wstring& first, const std::wstring& second) {
    WinToastTemplate toast(WinToastTemplate::ImageAndText03);
    toast.setTextField(first, WinToastTemplate::FirstLine);
    toast.setTextField(second, WinToastTemplate::SecondLine);
    // ImageAndText03 takes three text lines, but the journal's text_fields is expected to hold
    // only the first two, so this third line must not appear there.
    toast.setTextField(L"no third field", WinToastTemplate::ThirdLine);
    toast.setDuration(WinToastTemplate::Long);
    toast.setAudioOption(WinToastTemplate::Default);
    toast.setAudioPath(L"ms-winsoundevent:Notification.Default");
    return toast;
  }
};

TEST_F(WinToastTest, EveryToastShownIsJournaled) {
  WinToast* kit = Kit();
  WinToast::WinToastError error = WinToast::UnknownError;
  ASSERT_TRUE(kit->initialize(&error));
  EXPECT_EQ(error, WinToast::NoError);
  std::int64_t first = kit->showToast(TwoLines(L"墨岚舟匣开始下载", L"请稍候"), new QuietHandler(), &error);
  EXPECT_GT(first, 0);
  EXPECT_EQ(error, WinToast::NoError);
  std::int64_t second = kit->showToast(TwoLines(L"second", L""), new QuietHandler());
  // Ids are consecutive: the second toast's id is exactly one more than the first.
  EXPECT_EQ(second, first + 1);

  auto lines = Journal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["id"], first);
  EXPECT_EQ(lines[0]["app_name"], "墨岚舟匣安装器");
  EXPECT_EQ(lines[0]["app_user_model_id"], "墨岚舟匣安装器");
  EXPECT_EQ(lines[0]["template"], "ImageAndText03");
  EXPECT_EQ(lines[0]["text_fields"], nlohmann::json::array({"墨岚舟匣开始下载", "请稍候"}));
  EXPECT_EQ(lines[0]["duration"], "long");
  EXPECT_EQ(lines[0]["audio_option"], "default");
  EXPECT_EQ(lines[0]["audio_path"], "ms-winsoundevent:Notification.Default");
  EXPECT_EQ(lines[0]["image_path"], "");
  EXPECT_EQ(lines[0]["process_id"], platform::GetCurrentProcessId());
  EXPECT_EQ(lines[1]["text_fields"][0], "second");
}

TEST_F(WinToastTest, InitialisationFailsAsTheMachineSays) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> stage;
    std::wstring name;
    WinToast::WinToastError error;
  };
  const std::vector<Case> cases = {
      {"switched off", [](nlohmann::json& j) { j["toast"] = {{"available", false}}; }, L"App",
       WinToast::SystemNotSupported},
      {"Windows 7", [](nlohmann::json& j) { j["windows"]["version"] = {{"major", 6}, {"minor", 1}, {"build", 7601}}; },
       L"App", WinToast::SystemNotSupported},
      {"no application id", [](nlohmann::json&) {}, L"", WinToast::InvalidAppUserModelID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The machine config is saved before staging and restored at the end of each iteration, so
    // every case starts from the same configuration and none leaks into the next.
    nlohmann::json before = machine_.config();
    machine_.Update(c.stage);
    WinToast* kit = Kit(c.name);
    WinToast::WinToastError error = WinToast::NoError;
    EXPECT_FALSE(kit->initialize(&error));
    EXPECT_EQ(error, c.error);
    // A failed initialize leaves the kit uninitialised, so the following showToast returns -1 with
    // NotInitialized instead of showing.
    EXPECT_FALSE(kit->isInitialized());
    // Nothing is shown by a kit that is not initialised.
    EXPECT_EQ(kit->showToast(TwoLines(L"a", L"b"), new QuietHandler(), &error), -1);
    EXPECT_EQ(error, WinToast::NotInitialized);
    machine_.Update([&](nlohmann::json& j) { j = before; });
  }
  EXPECT_TRUE(Journal().empty());
}

TEST_F(WinToastTest, ShowingCanBeMadeToFail) {
  WinToast* kit = Kit();
  ASSERT_TRUE(kit->initialize());
  WinToast::WinToastError error = WinToast::NoError;
  EXPECT_EQ(kit->showToast(TwoLines(L"a", L"b"), nullptr, &error), -1);
  EXPECT_EQ(error, WinToast::InvalidHandler);
  // With show_fails staged, an initialised kit's showToast returns -1 with NotDisplayed and
  // journals nothing.
  machine_.Update([](nlohmann::json& j) { j["toast"] = {{"show_fails", true}}; });
  EXPECT_EQ(kit->showToast(TwoLines(L"a", L"b"), new QuietHandler(), &error), -1);
  EXPECT_EQ(error, WinToast::NotDisplayed);
  EXPECT_TRUE(Journal().empty());
}

}  // namespace
