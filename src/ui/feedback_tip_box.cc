#include "src/ui/feedback_tip_box.h"

#include "base/logger.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/diagnosis/feedback.h"
#include "src/report/window_report.h"
#include "src/ui/tiny_message_box.h"

namespace {

using platform::kit::CButtonUI;
using platform::kit::CLabelUI;
using platform::kit::COptionUI;

constexpr char kCardId[] = "install_feedback_tip_card";
constexpr DWORD kBoxStyle = 0x96C80000;
constexpr DWORD kBoxExStyle = 0x100;

template <typename T>
T* Find(platform::kit::CPaintManagerUI& pm, const wchar_t* name) {
  return static_cast<T*>(pm.FindControl(name));
}

}  // namespace

FeedbackTipBox::FeedbackTipBox(std::string source_card)
    : group_(DefaultGroupConfig()), source_card_(std::move(source_card)) {
  ReportFeedbackTipCard(true, kCardId, source_card_);
}

FeedbackTipBox::~FeedbackTipBox() { ReportFeedbackTipCard(false, kCardId, source_card_); }

UINT FeedbackTipBox::Show(HWND parent, const std::string& source_card, const GroupConfig& group) {
  FeedbackTipBox box(source_card);
  if (box.Create(parent, DialogTitle().c_str(), kBoxStyle, kBoxExStyle) == nullptr) {
    LOG("feedback card not created, error {}", platform::GetLastError());
    return 0;
  }
  box.group_ = group;
  box.CenterWindow();
  return box.ShowModal();
}

void FeedbackTipBox::InitWindow() {
  SetIcon(101);
  close_btn_ = Find<CButtonUI>(m_pm, L"close_btn");
  joinvexo_btn_ = Find<CButtonUI>(m_pm, L"joinvexo_btn");
  forum_btn_ = Find<CButtonUI>(m_pm, L"forum_btn");
  diagnosis_option_ = Find<COptionUI>(m_pm, L"diagnosis_option");
  content_label_ = Find<CLabelUI>(m_pm, L"content_label");
  if (content_label_ != nullptr) content_text_ = content_label_->GetText();
}

bool FeedbackTipBox::WithDiagnosis() const { return diagnosis_option_ != nullptr && diagnosis_option_->IsSelected(); }

void FeedbackTipBox::ReportClickOf(const std::string& element, bool with_setup) {
  ReportParams params;
  if (with_setup) params["setup"] = WithDiagnosis() ? "enable" : "disable";
  ReportQuitInstallCard(kCardId, source_card_, element, params);
}

void FeedbackTipBox::Notify(platform::kit::TNotifyUI& msg) {
  if (msg.sType == platform::kit::DUI_MSGTYPE_CLICK && msg.pSender != nullptr) {
    const std::wstring& name = msg.pSender->GetName();
    if (name == L"close_btn") {
      Close(kClose);
      ReportClickOf("close_btn", false);
    } else if (name == L"joinvexo_btn") {
      Close(kJoin);
      OpenJoinGroupLink(group_.vexo_group_link, WithDiagnosis());
      ReportClickOf("joinvexo_btn", true);
    } else if (name == L"forum_btn") {
      Close(kForum);
      OpenFeedbackPage(WithDiagnosis());
      ReportClickOf("forum_btn", true);
    }
  }
  WindowImplBase::Notify(msg);
}
