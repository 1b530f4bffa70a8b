// Builds a window's control tree from an XML layout of the skin.
#pragma once

#include <string>

#include "kit/control_ui.h"
#include "kit/paint_manager_ui.h"
#include "kit/ui_base.h"

namespace platform::kit {

class CDialogBuilder {
 public:
  // Reads the layout `xml_file` (a skin file name) and builds its tree: the
  // <Window> element's attributes and <Font> elements go to the manager, its
  // first control element becomes the root. Returns nullptr with the last
  // error set when the file is missing (ERROR_RESOURCE_DATA_NOT_FOUND without
  // a skin, else ERROR_FILE_NOT_FOUND) or is no layout (ERROR_BAD_FORMAT);
  // GetLastErrorMessage() tells why.
  CControlUI* Create(const std::wstring& xml_file, IDialogBuilderCallback* callback, CPaintManagerUI* manager);
  // The same from the layout's text.
  CControlUI* CreateFromText(const std::string& xml, IDialogBuilderCallback* callback, CPaintManagerUI* manager);

  const std::string& GetLastErrorMessage() const { return error_; }
  // Image files named by the last layout that the skin does not hold.
  const std::vector<std::wstring>& MissingImages() const { return missing_images_; }

 private:
  std::string error_;
  std::vector<std::wstring> missing_images_;
};

}  // namespace platform::kit
