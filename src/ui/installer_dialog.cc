/*
 * Shared frame of the installer's modal boxes. The constructor and destructor bracket a card
 * exposure report. CreateBox makes the window with the common title and styles. RunModal stores
 * the group before centring and showing the box modally, so handlers running inside the modal loop
 * read the new group.
 */
#include "src/ui/installer_dialog.h"

#include <utility>

#include "base/hex_text.h"
#include "src/config/global_config.h"
#include "src/report/window_report.h"

namespace {

constexpr wchar_t kProductName[] = L"墨岚舟匣";
// Visible popup with caption and system menu; a dialog-modal frame.
constexpr DWORD kBoxStyle = 0x96C80000;
constexpr DWORD kBoxExStyle = 0x100;
constexpr UINT kIconResource = 101;

}  // namespace

std::wstring DialogTitle() {
  // An unset display name and an empty one both fall back to the product name.
  const std::string name = g_config->install_config.display_name.value_or("");
  return name.empty() ? std::wstring(kProductName) : Utf8ToWide(name);
}

InstallerDialog::InstallerDialog(std::string card_id, std::string page)
    : card_id_(std::move(card_id)), page_(std::move(page)), group_(DefaultGroupConfig()) {
  ReportFeedbackTipCard(true, card_id_, page_);
}

InstallerDialog::~InstallerDialog() { ReportFeedbackTipCard(false, card_id_, page_); }

bool InstallerDialog::CreateBox(HWND parent) {
  return Create(parent, DialogTitle().c_str(), kBoxStyle, kBoxExStyle) != nullptr;
}

UINT InstallerDialog::RunModal(const GroupConfig& group) {
  group_ = group;
  CenterWindow();
  return ShowModal();
}

void InstallerDialog::InitWindow() { SetIcon(kIconResource); }

void InstallerDialog::ReportClickOf(const std::string& element, ReportParams params) {
  ReportQuitInstallCard(card_id_, page_, element, params);
}
