// The installer's message box: a title, a wrapped content text, up to two
// buttons and a link to the feedback group. Each Show builds a box, runs it
// modally on the calling thread and destroys it; its exposure and clicks are
// reported under the card and the page (the card of the window that opened
// it). Every confirmation also tells the SDK caller that the install is
// being cancelled ("cancel_install").
#pragma once

#include <string>

#include "common/data/recall.h"
#include "kit/window_impl_base.h"

class TinyMessageBox : public platform::kit::WindowImplBase {
 public:
  // Results of Show.
  static constexpr UINT kConfirm = 1;
  static constexpr UINT kCancel = 2;
  static constexpr UINT kClose = 8;

  // The modal result: 1 confirm, 2 cancel, 8 the close button (anything else
  // when the box was closed by other means). An empty confirm or cancel text
  // hides that button; with no cancel button the confirm button stands in
  // the middle.
  static UINT Show(HWND parent, const std::string& card_id, const std::string& page, const std::wstring& title,
                   const std::wstring& content, const GroupConfig& group, const std::wstring& confirm,
                   const std::wstring& cancel);

  TinyMessageBox(std::string card_id, std::string page);
  ~TinyMessageBox() override;

 protected:
  const wchar_t* GetWindowClassName() const override { return L"veltris_install_messagebox"; }
  std::wstring GetSkinFile() override { return L"veltri_install_messagebox.xml"; }
  void InitWindow() override;
  void Notify(platform::kit::TNotifyUI& msg) override;

 private:
  void SetTexts(const std::wstring& title, const std::wstring& content, const std::wstring& confirm,
                const std::wstring& cancel);
  void ReportClickOf(const std::string& element);

  platform::kit::CButtonUI* close_btn_ = nullptr;
  platform::kit::CLabelUI* title_label_ = nullptr;
  platform::kit::CLabelUI* content_label_ = nullptr;
  platform::kit::CButtonUI* feedback_icon_ = nullptr;
  platform::kit::CButtonUI* feedback_label_ = nullptr;
  platform::kit::CButtonUI* confirm_btn_ = nullptr;
  platform::kit::CButtonUI* cancel_btn_ = nullptr;
  std::string card_id_;
  std::string page_;
  GroupConfig group_;
  std::wstring feedback_text_;
};

// The title of the installer's dialogs: the configured display name, else
// the product's own name.
std::wstring DialogTitle();
