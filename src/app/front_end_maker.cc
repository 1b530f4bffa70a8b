/*
 * Builds the front end that start-up asks for, and the notice shown when another installer is
 * running. Each front end is held by one shared pointer, copied into the observer field and into
 * both lambdas, so it lives as long as any of them does. MakeFrontEnd always returns a value.
 */
#include "src/app/front_end_maker.h"

#include <memory>

#include "src/install/install_silent.h"
#include "src/ui/install_window.h"
#include "src/ui/tiny_message_box.h"

std::optional<FrontEnd> MakeFrontEnd(bool silent) {
  FrontEnd handle;
  if (silent) {
    auto front_end = std::make_shared<InstallSilent>();
    handle.observer = front_end;
    handle.set_job = [front_end](std::shared_ptr<InstallImpl> job) { front_end->SetJob(std::move(job)); };
    handle.exec = [front_end] { front_end->Exec(); };
    return handle;
  }
  auto front_end = std::make_shared<InstallWindow>();
  handle.observer = front_end;
  handle.set_job = [front_end](std::shared_ptr<InstallImpl> job) { front_end->SetJob(std::move(job)); };
  handle.exec = [front_end] { front_end->Exec(); };
  return handle;
}

// The title and the text switch on `sdk`. The box has no parent window and one button.
void ShowOtherInstallerBox(bool sdk) {
  TinyMessageBox::Show(nullptr, "existing_install_card", "none_card", sdk ? L"提示" : L"下载提示",
                       sdk ? L"检测到舟匣引擎已在运行中，请稍候" : L"检测到有另一安装进程运行中。",
                       DefaultGroupConfig(), L"确认", L"");
}
