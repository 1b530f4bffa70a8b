/*
 * Drives GConfig from argument lists. The constructor already runs the parser and keeps its
 * errors, ParseCmd then copies the accepted values into the configuration's fields, and the global
 * predicates read those fields through g_config. The tests cover each option in both forms,
 * options that accept only some values, the recorded error texts, the recommend id taken from the
 * pseudo-protocol link, and reading text fields while another thread writes them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/config/global_config.h"

namespace {

// One option, a value for it, and a check that fails on a configuration without options and passes
// once the value is applied.
struct OptionCase {
  std::wstring option;
  std::wstring value;
  std::function<bool(const GConfig&)> applied;
};

// Each value differs from what a configuration without options holds. 18446744073709551615 is the
// largest 64-bit unsigned value, so the window handle has to be read at full width.
// app-install-mode 0 shows up only as the kCtrlShowProgress bit in ctrl_flags.
std::vector<OptionCase> Cases() {
  return {
      {L"force-channel", L"2001", [](const GConfig& c) { return c.install_config.channel_id == 2001u; }},
      {L"mode", L"2", [](const GConfig& c) { return c.install_config.install_mode == 2; }},
      {L"pullup-type", L"3", [](const GConfig& c) { return c.install_config.pullup_type == 3; }},
      {L"show-install-tips", L"5", [](const GConfig& c) { return c.show_install_tips; }},
      {L"disable-self-update", L"1", [](const GConfig& c) { return c.disable_self_update; }},
      {L"full-install", L"1", [](const GConfig& c) { return c.full_install; }},
      {L"auto-start-market", L"0", [](const GConfig& c) { return c.install_config.auto_start_market == 0u; }},
      {L"client-type", L"7", [](const GConfig& c) { return c.install_config.client_type == 7; }},
      {L"create-desktop-link", L"0", [](const GConfig& c) { return c.install_config.create_desktop_link == 0u; }},
      {L"create-start-menu-link", L"0",
       [](const GConfig& c) { return c.install_config.create_start_menu_link == 0u; }},
      {L"engine-type", L"4", [](const GConfig& c) { return c.engine_type == 4; }},
      {L"install-action", L"1", [](const GConfig& c) { return c.install_action == 1; }},
      {L"install-ui", L"1", [](const GConfig& c) { return c.install_ui == 1; }},
      {L"app-install-mode", L"0", [](const GConfig& c) { return (c.ctrl_flags & kCtrlShowProgress) != 0; }},
      {L"auto-authorize", L"1", [](const GConfig& c) { return c.install_config.auto_authorize == 1; }},
      {L"app-id", L"com.example.game", [](const GConfig& c) { return c.install_config.app_id == "com.example.game"; }},
      {L"from", L"9", [](const GConfig& c) { return c.from_code == 9; }},
      {L"pseudo-protocol", L"veltris://app/x?rid=7",
       [](const GConfig& c) { return c.install_config.client_pseudo_protocol == "veltris://app/x?rid=7"; }},
      {L"sdk-product", L"Tolvern", [](const GConfig& c) { return c.sdk_product == "Tolvern"; }},
      {L"window-config", L"{\"a\":1}", [](const GConfig& c) { return c.window_config == "{\"a\":1}"; }},
      {L"use-outer-resource", L"1", [](const GConfig& c) { return c.use_outer_resource; }},
      {L"parent-installer-window-handle", L"18446744073709551615",
       [](const GConfig& c) { return c.parent_installer_window == 18446744073709551615ULL; }},
      {L"window-top", L"-20", [](const GConfig& c) { return c.window_top == -20; }},
      {L"window-left", L"300", [](const GConfig& c) { return c.window_left == 300; }},
  };
}

TEST(ParseCmdTest, EveryOptionAppliesInBothForms) {
  for (const auto& oc : Cases()) {
    for (bool with_equals : {true, false}) {
      std::vector<std::wstring> args = {L"VeltrisInstaller.exe"};
      if (with_equals) {
        args.push_back(L"--" + oc.option + L"=" + oc.value);
      } else {
        args.push_back(L"--" + oc.option);
        args.push_back(oc.value);
      }
      GConfig config(args);
      // The untouched configuration must fail the check; otherwise a case could pass without its
      // option being applied at all.
      GConfig untouched({L"VeltrisInstaller.exe"});
      untouched.ParseCmd();
      EXPECT_FALSE(oc.applied(untouched)) << std::string(oc.option.begin(), oc.option.end());
      config.ParseCmd();
      EXPECT_TRUE(oc.applied(config)) << std::string(oc.option.begin(), oc.option.end()) << " equals "
                                      << with_equals;
    }
  }
}

TEST(ParseCmdTest, OptionsThatOnlyAcceptSomeValues) {
  struct Case {
    std::vector<std::wstring> args;
    std::function<bool(const GConfig&)> check;
    const char* what;
  };
  // show-install-tips is set by 5 in Cases and cleared by 0 here, while use-outer-resource is set
  // by 1 but not by 2.
  const std::vector<Case> cases = {
      {{L"--show-install-tips=0"}, [](const GConfig& c) { return !c.show_install_tips; }, "tips 0 clears"},
      {{L"--use-outer-resource=2"}, [](const GConfig& c) { return !c.use_outer_resource; }, "only 1 sets"},
      {{L"--mode=2", L"--mode=1"}, [](const GConfig& c) { return c.install_config.install_mode == 1; },
       "the last valid value wins"},
      {{L"--mode=2", L"--mode=x"}, [](const GConfig& c) { return c.install_config.install_mode == 2; },
       "an invalid later value is dropped"},
      {{L"--mode=2x"}, [](const GConfig& c) { return c.install_config.install_mode == 0; }, "letters fail"},
      {{L"--mode= 2"}, [](const GConfig& c) { return c.install_config.install_mode == 2; }, "leading space reads"},
      {{L"--mode"}, [](const GConfig& c) { return c.install_config.install_mode == 0; }, "no value"},
      {{L"--unknown=1", L"C:\\some\\path"}, [](const GConfig& c) { return c.install_config.install_mode == 0; },
       "unregistered options and plain arguments are ignored"},
      {{L"--download-directory=D:\\x"}, [](const GConfig& c) { return c.install_config.install_mode == 0; },
       "download-directory has no effect"},
  };
  // A later invalid mode is dropped by the parser, so the earlier valid 2 stays. Unknown options
  // and plain arguments leave the checked field at 0.
  for (const auto& tc : cases) {
    std::vector<std::wstring> args = {L"VeltrisInstaller.exe"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    GConfig config(args);
    config.ParseCmd();
    EXPECT_TRUE(tc.check(config)) << tc.what;
  }
}

TEST(ParseCmdTest, InvalidValuesAreRecordedWithTheParsersTexts) {
  // These errors exist right after construction, before ParseCmd is called.
  GConfig config({L"VeltrisInstaller.exe", L"--mode=abc", L"--force-channel=", L"--unknown", L"--pullup-type",
                  L"--from=1", L"--window-top"});
  const auto& errors = config.parser.errors();
  auto has = [&](const std::wstring& text) { return std::find(errors.begin(), errors.end(), text) != errors.end(); };
  EXPECT_TRUE(has(L"option value is invalid: --mode=abc"));
  EXPECT_TRUE(has(L"option value is invalid: --force-channel="));
  EXPECT_TRUE(has(L"undefined option: --unknown"));
  // "--pullup-type" takes the next argument as its value and fails to read it.
  EXPECT_TRUE(has(L"option value is invalid: --pullup-type=--from=1"));
  EXPECT_TRUE(has(L"option needs value: --window-top"));
  EXPECT_TRUE(has(L"need option: --app-id"));
  // The rejected --force-channel= leaves channel_id at 2000. from_code stays 0 because pullup-type
  // used up --from=1 as its value.
  config.ParseCmd();
  EXPECT_EQ(config.install_config.install_mode, 0);
  EXPECT_EQ(config.install_config.channel_id, 2000u);
  EXPECT_EQ(config.from_code, 0);
}

TEST(ParseCmdTest, NoOptionsRecordEveryRequiredOne) {
  GConfig config({L"VeltrisInstaller.exe"});
  // With no arguments, the parser test's behaviour gives one need option entry per unset option,
  // so this count follows the number of options GConfig registers.
  EXPECT_EQ(config.parser.errors().size(), 27u);
}

TEST(GConfigTest, PredicatesOverTheInstallConfiguration) {
  GConfig config({L"x"});
  // HasTargetApp, IsFromPczqxSdk and IsSilentMode read the global g_config, so it points at this
  // configuration until the old pointer is put back. Only EXPECT checks sit in between, so the
  // restore is always reached.
  GConfig* saved = g_config;
  g_config = &config;
  struct Case {
    std::string app_id;
    std::optional<std::int32_t> app_pullup_type;
    bool has_target;
  };
  // An empty id, or one starting with com.pczqxsdk.install., is no target, and neither is
  // app_pullup_type 2; 0 or no value leaves a target.
  const Case cases[] = {
      {"", 0, false},
      {"com.pczqxsdk.install.", 0, false},
      {"com.pczqxsdk.install.com.game", 0, false},
      {"com.game", 2, false},
      {"com.game", 0, true},
      {"com.game", std::nullopt, true},
  };
  for (const auto& c : cases) {
    config.install_config.app_id = c.app_id;
    config.install_config.app_pullup_type = c.app_pullup_type;
    EXPECT_EQ(HasTargetApp(), c.has_target) << c.app_id;
  }
  config.install_config.source_trace = "pczqxsdk";
  EXPECT_FALSE(IsFromPczqxSdk());
  // The source_trace match is case-sensitive: the lower-case text fails, and PczqxSdk passes.
  config.install_config.source_trace = "PczqxSdk";
  EXPECT_TRUE(IsFromPczqxSdk());
  // An install_mode of 2 counts as silent.
  config.install_config.install_mode = 2;
  EXPECT_TRUE(IsSilentMode());
  g_config = saved;
}

TEST(GConfigTest, RecommendIdComesFromThePseudoProtocolLink) {
  GConfig config({L"x", L"--pseudo-protocol=veltris://app/detail?pkg=a&rid=r-42"});
  // ParseCmd runs first so that client_pseudo_protocol holds the link; ParseRecommendId takes the
  // rid parameter from that link.
  config.ParseCmd();
  config.ParseRecommendId();
  EXPECT_EQ(config.rid, "r-42");
}

TEST(GConfigTest, TextFieldsAreCopiedUnderTheirLock) {
  GConfig config({L"x"});
  // Each string written is one repeated character, with lengths cycling below 50, 70 and 90 and
  // messages spread over three slots by i % 3. A copy taken while a write is under way could
  // therefore show a foreign character.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      config.set_current_component(std::string(i % 50, 'c'));
      config.set_error_message(i % 3, std::string(i % 70, 'm'));
      config.set_install_dir(std::wstring(i % 90, L'd'));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Every character of each copy is checked against the one letter its field is ever written
    // with.
    ErrorRecord r = config.error_record();
    for (char ch : r.current_component) ASSERT_EQ(ch, 'c');
    for (const auto& m : r.error_messages) {
      for (char ch : m) ASSERT_EQ(ch, 'm');
    }
    for (wchar_t ch : config.install_dir()) ASSERT_EQ(ch, L'd');
  }
  writer.join();
}

}  // namespace
