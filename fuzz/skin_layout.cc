// The window kit's XML layouts of the skin: the input is a layout, built
// into its control tree with a paint manager taking the window's attributes.
#include <cstdint>
#include <memory>
#include <string>

#include "kit/control_ui.h"
#include "kit/dialog_builder.h"
#include "kit/paint_manager_ui.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::kit::CPaintManagerUI manager;
  platform::kit::CDialogBuilder builder;
  std::unique_ptr<platform::kit::CControlUI> root(
      builder.CreateFromText(std::string(reinterpret_cast<const char*>(data), size), nullptr, &manager));
  return 0;
}
