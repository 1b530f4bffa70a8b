// The installer window's exposure ("vf_imp", "vf_imp_end") and click
// ("vf_clck") events: each names the page, the card and the element and
// carries the common installer parameters. The front ends decide when to
// call them; none fails towards the caller.
#pragma once

#include <string>
#include <vector>

#include "src/report/install_report.h"

// The card that is showing, as the window's stop reports it.
struct ReportCard {
  std::string card_id;
  bool legacy = false;
};

void ReportExposure(bool begin, const std::string& card_id, const std::string& element_id, ReportParams& params);
void ReportLegacyExposure(bool begin, const std::string& card_id, const std::string& element_id, bool legacy,
                          ReportParams& params);
void ReportClick(const std::string& card_id, const std::string& element_id, ReportParams& params);
void ReportLegacyClick(const std::string& card_id, const std::string& element_id, bool legacy,
                       ReportParams& params);

// The title-bar buttons of a card.
void ReportWindowButtons(bool begin, const std::string& card_id, bool legacy);
// Every element of one card of the normal page.
void ReportInstallStartCard(bool begin, bool legacy);
void ReportCustomInstallCard(bool begin);
void ReportInstallingCard(bool begin);
void ReportInstallCompleteCard(bool begin, bool legacy);
// The end exposures of the cards of the SDK page.
void ReportSdkInstallStartCard(bool legacy);
void ReportNoneElement();
// The end exposures of the card that is showing.
void ReportCardExposure(const ReportCard& card);
// The elements of a feedback or message card opened from `source_card_id`.
void ReportFeedbackTipCard(bool begin, const std::string& card_id, const std::string& source_card_id);
// A click in a dialog opened from `source_card_id`.
void ReportQuitInstallCard(const std::string& card_id, const std::string& source_card_id,
                           const std::string& element_id, ReportParams& params);
