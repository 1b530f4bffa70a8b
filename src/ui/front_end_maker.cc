/*
 * Creates the silent or the windowed front end and wraps it in a FrontEnd handle whose observer
 * and callbacks each hold a share of it, so the object lives as long as any of them; a handle is
 * always returned.
 */
#include "src/ui/front_end_maker.h"

#include <memory>

#include "src/ui/install_silent.h"
#include "src/ui/install_window.h"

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
