// The feedback card opened from the installing card: join the feedback
// group or go to the forum page, with or without diagnosis information (the
// option, selected at first). Built, run modally and destroyed by each Show;
// its exposure and clicks are reported as the card
// "install_feedback_tip_card" opened from the source card.
#pragma once

#include <string>

#include "common/data/recall.h"
#include "kit/window_impl_base.h"

class FeedbackTipBox : public platform::kit::WindowImplBase {
 public:
  static constexpr UINT kJoin = 1;
  static constexpr UINT kForum = 2;
  static constexpr UINT kClose = 8;

  // The modal result: 1 join, 2 forum, 8 the close button.
  static UINT Show(HWND parent, const std::string& source_card, const GroupConfig& group);

  explicit FeedbackTipBox(std::string source_card);
  ~FeedbackTipBox() override;

 protected:
  const wchar_t* GetWindowClassName() const override { return L"veltris_install_feedback_box"; }
  std::wstring GetSkinFile() override { return L"veltri_install_feedback_box.xml"; }
  void InitWindow() override;
  void Notify(platform::kit::TNotifyUI& msg) override;

 private:
  bool WithDiagnosis() const;
  void ReportClickOf(const std::string& element, bool with_setup);

  platform::kit::CButtonUI* close_btn_ = nullptr;
  platform::kit::CButtonUI* joinvexo_btn_ = nullptr;
  platform::kit::CButtonUI* forum_btn_ = nullptr;
  platform::kit::COptionUI* diagnosis_option_ = nullptr;
  platform::kit::CLabelUI* content_label_ = nullptr;
  GroupConfig group_;
  std::wstring content_text_;
  std::string source_card_;
};
