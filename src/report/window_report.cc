/*
 * Builds the installer window's exposure and click events. Each one writes the page, card and
 * element ids into the caller's map, adds the common installer parameters and hands the event to
 * the Reporter singleton. Per-card helpers send one exposure per element of a card, and
 * ReportCardExposure chooses which set to send from the page id. End exposures of the installing
 * card also carry the error code and the elapsed milliseconds.
 */
#include "src/report/window_report.h"

#include "src/config/global_config.h"
#include "src/report/reporter.h"

namespace {

// The card that gets the error_code and duration_time extras on its end exposures.
constexpr char kInstallingCard[] = "installing_card";

const char* Flag(bool value) { return value ? "1" : "0"; }
const char* Setup(bool enabled) { return enabled ? "enable" : "disable"; }
// An unset option counts as disabled, just as a stored zero does.
bool Enabled(const std::optional<std::uint32_t>& value) { return value.value_or(0) != 0; }

// The elapsed install time in milliseconds (GConfig keeps 100-ns units).
std::string ElapsedMs() { return std::to_string(g_config->elapsed_time() / 10000); }
std::string ErrorCode() { return std::to_string(g_config->error_code()); }

// Takes the parameters by value so callers can pass a brace list; that copy is then filled in and
// sent.
void Expose(bool begin, const std::string& card_id, const std::string& element_id, ReportParams params = {}) {
  ReportExposure(begin, card_id, element_id, params);
}

void ExposeLegacy(bool begin, const std::string& card_id, const std::string& element_id, bool legacy,
                  ReportParams params = {}) {
  ReportLegacyExposure(begin, card_id, element_id, legacy, params);
}

}  // namespace

// Writes into the caller's map, so entries the caller already put there travel with the event,
// while page_id, card_id and element_id overwrite any given values.
void ReportExposure(bool begin, const std::string& card_id, const std::string& element_id, ReportParams& params) {
  params["page_id"] = ReportPageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  // Only the installing card's end exposure gets these: e.g. an elapsed_time of 35,000,000
  // hundred-ns units gives duration_time "3500".
  if (!begin && card_id == kInstallingCard) {
    params["error_code"] = ErrorCode();
    params["duration_time"] = ElapsedMs();
  }
  FillCommonReportParams(params);
  veltris_report::Reporter::Instance().Report(begin ? "vf_imp" : "vf_imp_end", params);
}

void ReportLegacyExposure(bool begin, const std::string& card_id, const std::string& element_id, bool legacy,
                          ReportParams& params) {
  // Set before delegating, so the legacy flag goes out in the same vf_imp or vf_imp_end event.
  params["legacy"] = Flag(legacy);
  ReportExposure(begin, card_id, element_id, params);
}

void ReportClick(const std::string& card_id, const std::string& element_id, ReportParams& params) {
  params["page_id"] = ReportPageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  FillCommonReportParams(params);
  veltris_report::Reporter::Instance().Report("vf_clck", params);
}

void ReportLegacyClick(const std::string& card_id, const std::string& element_id, bool legacy,
                       ReportParams& params) {
  params["page_id"] = ReportPageId();
  params["card_id"] = card_id;
  params["element_id"] = element_id;
  // Same fields as ReportClick plus legacy "1" or "0"; the ids are written here directly, not
  // through ReportClick.
  params["legacy"] = Flag(legacy);
  FillCommonReportParams(params);
  veltris_report::Reporter::Instance().Report("vf_clck", params);
}

void ReportWindowButtons(bool begin, const std::string& card_id, bool legacy) {
  ExposeLegacy(begin, card_id, "close_btn", legacy);
  ExposeLegacy(begin, card_id, "mini_btn", legacy);
}

// Six events in order; only authorize_option carries "enable" or "disable", read from the global
// setting at call time.
void ReportInstallStartCard(bool begin, bool legacy) {
  const std::string card = "install_start_card";
  ReportWindowButtons(begin, card, legacy);
  ExposeLegacy(begin, card, "install_btn", legacy);
  ExposeLegacy(begin, card, "authorize_option", legacy, {{"setup", Setup(g_config->authorize_option)}});
  ExposeLegacy(begin, card, "terms_label", legacy);
  ExposeLegacy(begin, card, "expand_btn", legacy);
}

// Each option reports its install-config value: e.g. create_desktop_link unset or 0 gives
// "disable".
void ReportCustomInstallCard(bool begin) {
  const std::string card = "custom_install_card";
  const InstallConfig& ic = g_config->install_config;
  Expose(begin, card, "browse_btn");
  Expose(begin, card, "start_menu_option", {{"setup", Setup(Enabled(ic.create_start_menu_link))}});
  Expose(begin, card, "desktop_link_option", {{"setup", Setup(Enabled(ic.create_desktop_link))}});
  Expose(begin, card, "auto_start_option", {{"setup", Setup(Enabled(ic.auto_start_market))}});
}

// Always non-legacy. With begin false, all four events carry error_code and duration_time because
// this is the installing card.
void ReportInstallingCard(bool begin) {
  ReportWindowButtons(begin, kInstallingCard, false);
  Expose(begin, kInstallingCard, "feedback_icon");
  Expose(begin, kInstallingCard, "feedback_label");
}

void ReportInstallCompleteCard(bool begin, bool legacy) {
  const std::string card = "install_complete_card";
  ReportWindowButtons(begin, card, legacy);
  ExposeLegacy(begin, card, "complete_btn", legacy);
}

// End exposures only; compared with the normal start card it has cancel_btn and lacks mini_btn and
// expand_btn.
void ReportSdkInstallStartCard(bool legacy) {
  const std::string card = "install_start_card";
  ExposeLegacy(false, card, "install_btn", legacy);
  ExposeLegacy(false, card, "cancel_btn", legacy);
  ExposeLegacy(false, card, "authorize_option", legacy, {{"setup", Setup(g_config->authorize_option)}});
  ExposeLegacy(false, card, "terms_label", legacy);
  ExposeLegacy(false, card, "close_btn", legacy);
}

void ReportNoneElement() {
  Expose(false, kInstallingCard, "none_element");
  Expose(false, kInstallingCard, "close_btn");
}

// Reads the page id once; an unknown page or card sends nothing. E.g. "popup_sdk_install" with the
// installing card sends only none_element and close_btn.
void ReportCardExposure(const ReportCard& card) {
  const std::string page = ReportPageId();
  if (page == "popup_install") {
    if (card.card_id == "install_start_card") {
      ReportInstallStartCard(false, card.legacy);
    } else if (card.card_id == "custom_install_card") {
      ReportCustomInstallCard(false);
    } else if (card.card_id == kInstallingCard) {
      ReportInstallingCard(false);
    } else if (card.card_id == "install_complete_card") {
      ReportInstallCompleteCard(false, card.legacy);
    }
  } else if (page == "popup_sdk_install") {
    if (card.card_id == "install_start_card") {
      ReportSdkInstallStartCard(card.legacy);
    } else if (card.card_id == kInstallingCard) {
      ReportNoneElement();
    }
  }
}

// Any card other than install_feedback_tip_card gets the five-element set. Every element carries
// the source card and the current error code.
void ReportFeedbackTipCard(bool begin, const std::string& card_id, const std::string& source_card_id) {
  const bool feedback_tip = card_id == "install_feedback_tip_card";
  const std::vector<std::string> elements =
      feedback_tip ? std::vector<std::string>{"close_btn", "joinvexo_btn", "forum_btn"}
                   : std::vector<std::string>{"close_btn", "confirm_btn", "cancel_btn", "feedback_label",
                                              "feedback_icon"};
  for (const auto& element : elements) {
    Expose(begin, card_id, element, {{"source_card_id", source_card_id}, {"error_code", ErrorCode()}});
  }
}

void ReportQuitInstallCard(const std::string& card_id, const std::string& source_card_id,
                           const std::string& element_id, ReportParams& params) {
  params["source_card_id"] = source_card_id;
  params["error_code"] = ErrorCode();
  // duration_time is added only for quit_install_card's confirm button; other dialogs and elements
  // carry only the source card and the error code.
  if (card_id == "quit_install_card" && element_id == "confirm_btn") params["duration_time"] = ElapsedMs();
  ReportClick(card_id, element_id, params);
}
