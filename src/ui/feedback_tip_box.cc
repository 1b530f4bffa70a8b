/*
 * Builds the feedback card as a modal dialog, looks up its controls once the window exists, and
 * maps its three buttons to a result code, an action and a click report.
 */
#include "src/ui/feedback_tip_box.h"

#include "base/logger.h"
#include "platform/win_error.h"
#include "src/diagnosis/feedback.h"

namespace {

using platform::kit::CButtonUI;
using platform::kit::CLabelUI;
using platform::kit::COptionUI;

constexpr char kCardId[] = "install_feedback_tip_card";

}  // namespace

FeedbackTipBox::FeedbackTipBox(std::string source_card) : InstallerDialog(kCardId, std::move(source_card)) {}

UINT FeedbackTipBox::Show(HWND parent, const std::string& source_card, const GroupConfig& group) {
  FeedbackTipBox box(source_card);
  // Zero is returned when the window could not be created, a value distinct from the three button
  // codes.
  if (!box.CreateBox(parent)) {
    LOG("feedback card not created, error {}", platform::GetLastError());
    return 0;
  }
  return box.RunModal(group);
}

void FeedbackTipBox::InitWindow() {
  InstallerDialog::InitWindow();
  close_btn_ = Find<CButtonUI>(L"close_btn");
  joinvexo_btn_ = Find<CButtonUI>(L"joinvexo_btn");
  forum_btn_ = Find<CButtonUI>(L"forum_btn");
  diagnosis_option_ = Find<COptionUI>(L"diagnosis_option");
  content_label_ = Find<CLabelUI>(L"content_label");
  if (content_label_ != nullptr) content_text_ = content_label_->GetText();
}

bool FeedbackTipBox::WithDiagnosis() const { return diagnosis_option_ != nullptr && diagnosis_option_->IsSelected(); }

void FeedbackTipBox::ReportClickWithSetup(const std::string& element) {
  ReportClickOf(element, {{"setup", WithDiagnosis() ? "enable" : "disable"}});
}

void FeedbackTipBox::Notify(platform::kit::TNotifyUI& msg) {
  if (msg.sType == platform::kit::DUI_MSGTYPE_CLICK && msg.pSender != nullptr) {
    const std::wstring& name = msg.pSender->GetName();
    if (name == L"close_btn") {
      // Each button sets the modal result before acting. Join and forum pass the diagnosis choice
      // on and report it as setup enable or disable, while the close report carries no setup.
      Close(kClose);
      ReportClickOf("close_btn");
    } else if (name == L"joinvexo_btn") {
      Close(kJoin);
      OpenJoinGroupLink(group().vexo_group_link, WithDiagnosis());
      ReportClickWithSetup("joinvexo_btn");
    } else if (name == L"forum_btn") {
      Close(kForum);
      OpenFeedbackPage(WithDiagnosis());
      ReportClickWithSetup("forum_btn");
    }
  }
  // Every message, handled here or not, goes on to the base class.
  WindowImplBase::Notify(msg);
}
