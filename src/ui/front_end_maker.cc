#include "src/ui/front_end_maker.h"

#include <memory>

#include "src/ui/install_silent.h"

std::optional<FrontEnd> MakeFrontEnd(bool silent) {
  if (!silent) return std::nullopt;
  auto front_end = std::make_shared<InstallSilent>();
  FrontEnd handle;
  handle.observer = front_end;
  handle.set_job = [front_end](std::shared_ptr<InstallImpl> job) { front_end->SetJob(std::move(job)); };
  handle.exec = [front_end] { front_end->Exec(); };
  return handle;
}
