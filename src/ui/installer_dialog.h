// What the installer's two small modal dialogs (the message box and the
// feedback card) share: the window frame (the dialogs' title, style and
// icon), the card exposure reported when a box is made and when it is
// destroyed, the click reports under the box's card and page, the feedback
// group it was shown with, and the modal run, centred on its parent.
#pragma once

#include <string>

#include "common/data/recall.h"
#include "kit/window_impl_base.h"
#include "src/report/install_report.h"

class InstallerDialog : public platform::kit::WindowImplBase {
 protected:
  // Reports the card's exposure (begin) under the page.
  InstallerDialog(std::string card_id, std::string page);
  // Reports the card's exposure (end).
  ~InstallerDialog() override;

  // Creates the window under `parent` with the dialogs' title and style;
  // false (the last error set) when the kit made none.
  bool CreateBox(HWND parent);
  // Keeps `group`, centres the box and runs it modally: the modal result.
  UINT RunModal(const GroupConfig& group);
  // Sets the icon; a box's own InitWindow calls it first.
  void InitWindow() override;

  template <typename T>
  T* Find(const wchar_t* name) {
    return static_cast<T*>(m_pm.FindControl(name));
  }
  // The click report of a control of the box, with the box's card and page.
  void ReportClickOf(const std::string& element, ReportParams params = {});
  const GroupConfig& group() const { return group_; }

 private:
  std::string card_id_;
  std::string page_;
  GroupConfig group_;
};

// The title of the installer's dialogs: the configured display name, else
// the product's own name.
std::wstring DialogTitle();
