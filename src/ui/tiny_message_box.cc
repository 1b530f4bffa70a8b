/*
 * Builds, fills and runs the installer's message box for one Show call. The box lives on Show's
 * stack, so its constructor reports the card's exposure begin and its destructor reports the end
 * on every return path, a failed Create included. InitWindow caches the named controls that
 * SetTexts fills. Then the group is stored and the modal loop runs, during which Notify turns each
 * click into a result, a click report and, for confirm, the installer state.
 */
#include "src/ui/tiny_message_box.h"

#include "base/hex_text.h"
#include "base/logger.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/config/global_config.h"
#include "src/diagnosis/feedback.h"
#include "src/report/window_report.h"
#include "src/shell/installer_state.h"

namespace {

using platform::kit::CButtonUI;
using platform::kit::CLabelUI;

constexpr wchar_t kProductName[] = L"墨岚舟匣";
// Visible popup with caption and system menu; a dialog-modal frame.
constexpr DWORD kBoxStyle = 0x96C80000;
constexpr DWORD kBoxExStyle = 0x100;

// Looks a control up by its skin name and gives null when the skin has none, which is why every
// later use tests it; the cast does not check the control's type.
template <typename T>
T* Find(platform::kit::CPaintManagerUI& pm, const wchar_t* name) {
  return static_cast<T*>(pm.FindControl(name));
}

}  // namespace

std::wstring DialogTitle() {
  const std::string name = g_config->install_config.display_name.value_or("");
  return name.empty() ? std::wstring(kProductName) : Utf8ToWide(name);
}

TinyMessageBox::TinyMessageBox(std::string card_id, std::string page)
    : card_id_(std::move(card_id)), page_(std::move(page)), group_(DefaultGroupConfig()) {
  ReportFeedbackTipCard(true, card_id_, page_);
}

TinyMessageBox::~TinyMessageBox() { ReportFeedbackTipCard(false, card_id_, page_); }

UINT TinyMessageBox::Show(HWND parent, const std::string& card_id, const std::string& page, const std::wstring& title,
                          const std::wstring& content, const GroupConfig& group, const std::wstring& confirm,
                          const std::wstring& cancel) {
  TinyMessageBox box(card_id, page);
  if (box.Create(parent, DialogTitle().c_str(), kBoxStyle, kBoxExStyle) == nullptr) {
    LOG("message box {} not created, error {}", card_id, platform::GetLastError());
    // 0 is none of kConfirm, kCancel or kClose, so callers see it as a box closed by other means.
    return 0;
  }
  box.SetTexts(title, content, confirm, cancel);
  box.group_ = group;
  box.CenterWindow();
  return box.ShowModal();
}

void TinyMessageBox::InitWindow() {
  SetIcon(101);
  close_btn_ = Find<CButtonUI>(m_pm, L"close_btn");
  title_label_ = Find<CLabelUI>(m_pm, L"title_label");
  content_label_ = Find<CLabelUI>(m_pm, L"content_label");
  feedback_icon_ = Find<CButtonUI>(m_pm, L"feedback_icon");
  feedback_label_ = Find<CButtonUI>(m_pm, L"feedback_label");
  confirm_btn_ = Find<CButtonUI>(m_pm, L"confirm_btn");
  cancel_btn_ = Find<CButtonUI>(m_pm, L"cancel_btn");
  if (feedback_label_ != nullptr) feedback_text_ = feedback_label_->GetText();
}

void TinyMessageBox::SetTexts(const std::wstring& title, const std::wstring& content, const std::wstring& confirm,
                              const std::wstring& cancel) {
  if (title_label_ != nullptr) title_label_->SetText(title);
  if (content_label_ != nullptr) content_label_->SetText(content);
  if (confirm_btn_ != nullptr) {
    if (confirm.empty()) {
      confirm_btn_->SetVisible(false);
    } else {
      confirm_btn_->SetText(confirm);
    }
  }
  if (cancel_btn_ != nullptr) {
    if (cancel.empty()) {
      cancel_btn_->SetVisible(false);
      // The padding changes only when cancel is hidden; with both buttons shown the skin's layout
      // stands.
      if (confirm_btn_ != nullptr) confirm_btn_->SetPadding(RECT{196, 0, 0, 0});
    } else {
      cancel_btn_->SetText(cancel);
    }
  }
}

void TinyMessageBox::ReportClickOf(const std::string& element) {
  ReportParams params;
  ReportQuitInstallCard(card_id_, page_, element, params);
}

void TinyMessageBox::Notify(platform::kit::TNotifyUI& msg) {
  if (msg.sType == platform::kit::DUI_MSGTYPE_CLICK && msg.pSender != nullptr) {
    const std::wstring& name = msg.pSender->GetName();
    if (name == L"close_btn") {
      // Each button closes the box with its result and then disables itself, so a further click
      // while the box closes neither closes nor reports again.
      Close(kClose);
      ReportClickOf("close_btn");
      msg.pSender->SetEnabled(false);
    } else if (name == L"confirm_btn") {
      Close(kConfirm);
      ReportClickOf("confirm_btn");
      // Every confirmation tells the SDK caller that the install is being
      // cancelled, whatever the box asked.
      SendInstallerState("cancel_install", g_config->sdk_product);
      msg.pSender->SetEnabled(false);
    } else if (name == L"cancel_btn") {
      Close(kCancel);
      ReportClickOf("cancel_btn");
      msg.pSender->SetEnabled(false);
    } else if (name == L"feedback_icon" || name == L"feedback_label") {
      // Both feedback controls open the group's join link and report their own name as the
      // element; the box stays open.
      OpenJoinGroupLink(group_.vexo_group_link, true);
      ReportClickOf(platform::WideToUtf8(name));
    }
  }
  // Every message, clicks included, also goes to the base class for the kit's default handling.
  WindowImplBase::Notify(msg);
}
