#include "src/ui/tiny_message_box.h"

#include "base/logger.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/config/global_config.h"
#include "src/diagnosis/feedback.h"
#include "src/shell/installer_state.h"

namespace {

using platform::kit::CButtonUI;
using platform::kit::CLabelUI;

}  // namespace

TinyMessageBox::TinyMessageBox(std::string card_id, std::string page)
    : InstallerDialog(std::move(card_id), std::move(page)) {}

UINT TinyMessageBox::Show(HWND parent, const std::string& card_id, const std::string& page, const std::wstring& title,
                          const std::wstring& content, const GroupConfig& group, const std::wstring& confirm,
                          const std::wstring& cancel) {
  TinyMessageBox box(card_id, page);
  if (!box.CreateBox(parent)) {
    LOG("message box {} not created, error {}", card_id, platform::GetLastError());
    return 0;
  }
  box.SetTexts(title, content, confirm, cancel);
  return box.RunModal(group);
}

void TinyMessageBox::InitWindow() {
  InstallerDialog::InitWindow();
  close_btn_ = Find<CButtonUI>(L"close_btn");
  title_label_ = Find<CLabelUI>(L"title_label");
  content_label_ = Find<CLabelUI>(L"content_label");
  feedback_icon_ = Find<CButtonUI>(L"feedback_icon");
  feedback_label_ = Find<CButtonUI>(L"feedback_label");
  confirm_btn_ = Find<CButtonUI>(L"confirm_btn");
  cancel_btn_ = Find<CButtonUI>(L"cancel_btn");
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
      if (confirm_btn_ != nullptr) confirm_btn_->SetPadding(RECT{196, 0, 0, 0});
    } else {
      cancel_btn_->SetText(cancel);
    }
  }
}

void TinyMessageBox::Notify(platform::kit::TNotifyUI& msg) {
  if (msg.sType == platform::kit::DUI_MSGTYPE_CLICK && msg.pSender != nullptr) {
    const std::wstring& name = msg.pSender->GetName();
    if (name == L"close_btn") {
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
      OpenJoinGroupLink(group().vexo_group_link, true);
      ReportClickOf(platform::WideToUtf8(name));
    }
  }
  WindowImplBase::Notify(msg);
}
