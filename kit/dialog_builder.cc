/*
 * Turns a skin layout's XML into a control tree. Create loads the named skin file and hands its
 * bytes to CreateFromText. CreateFromText parses the text, requires a <Window> root, passes the
 * window's attributes and <Font> elements to the manager when one is given, and recursively builds
 * the first element below it that yields a control. Each call resets the error text and the list
 * of missing images, so both describe only the latest layout.
 */
#include "kit/dialog_builder.h"

#include <pugixml.hpp>

#include <functional>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/win_error.h"

namespace platform::kit {
namespace {

// Built-in kinds come first, and "Label" and "Text" both give a label; any other name returns
// nullptr so the caller can ask the callback.
CControlUI* MakeControl(const std::string& kind) {
  if (kind == "VerticalLayout") return new CVerticalLayoutUI();
  if (kind == "HorizontalLayout") return new CHorizontalLayoutUI();
  if (kind == "Container") return new CContainerUI();
  if (kind == "Control") return new CControlUI();
  if (kind == "Label" || kind == "Text") return new CLabelUI();
  if (kind == "Button") return new CButtonUI();
  if (kind == "Option") return new COptionUI();
  if (kind == "Edit") return new CEditUI();
  if (kind == "Progress") return new CProgressUI();
  return nullptr;
}

// Names of the attributes whose values are image references, checked against the skin while
// building.
bool IsImageAttribute(const std::string& name) {
  return name == "bkimage" || name == "normalimage" || name == "hotimage" || name == "pushedimage" ||
         name == "disabledimage" || name == "selectedimage" || name == "selectedhotimage" || name == "foreimage";
}

}  // namespace

CControlUI* CDialogBuilder::Create(const std::wstring& xml_file, IDialogBuilderCallback* callback,
                                   CPaintManagerUI* manager) {
  auto bytes = CPaintManagerUI::LoadSkinFile(xml_file);
  if (!bytes) {
    // The error code is saved and restored so that formatting the message cannot replace the
    // loader's code the caller reads.
    DWORD err = GetLastError();
    error_ = fmt::format("cannot read skin file {}", WideToUtf8(xml_file));
    SetLastError(err);
    return nullptr;
  }
  return CreateFromText(*bytes, callback, manager);
}

CControlUI* CDialogBuilder::CreateFromText(const std::string& xml, IDialogBuilderCallback* callback,
                                           CPaintManagerUI* manager) {
  error_.clear();
  missing_images_.clear();
  pugi::xml_document doc;
  // encoding_auto lets pugixml detect the text's encoding instead of assuming one.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    error_ = fmt::format("broken layout: {} at offset {}", parsed.description(), parsed.offset);
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  pugi::xml_node window = doc.document_element();
  if (std::string(window.name()) != "Window") {
    error_ = fmt::format("layout root is <{}>, not <Window>", window.name());
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  if (manager != nullptr) {
    for (auto attr : window.attributes()) {
      std::wstring name = Utf8ToWide(attr.name());
      std::wstring value = Utf8ToWide(attr.value());
      manager->SetWindowAttribute(name, value);
      // Every attribute still reaches SetWindowAttribute; "size" is also read as a rect, so
      // size="800,600" gives left=800 and top=600, an initial size of 800x600.
      if (name == L"size") {
        RECT r = ParseRect(value);
        manager->SetInitSize(r.left, r.top);
      } else if (name == L"caption") {
        manager->SetCaptionRect(ParseRect(value));
      }
    }
  }

  // Empty values and non-image attributes are skipped; the same missing file is listed again on
  // each use.
  auto check_image = [&](const std::string& attr, const std::string& value) {
    if (!IsImageAttribute(attr) || value.empty()) return;
    std::wstring file = ImageFile(Utf8ToWide(value));
    if (!CPaintManagerUI::GetImageInfo(file).found) missing_images_.push_back(file);
  };

  // Attributes are applied before children are added, and children are built only for controls
  // that answer the "Container" interface. An element no factory knows yields nullptr, and its
  // whole subtree is dropped.
  std::function<CControlUI*(pugi::xml_node)> build = [&](pugi::xml_node node) -> CControlUI* {
    std::string kind = node.name();
    CControlUI* control = MakeControl(kind);
    if (control == nullptr && callback != nullptr) control = callback->CreateControl(Utf8ToWide(kind).c_str());
    if (control == nullptr) return nullptr;  // unknown elements are skipped
    for (auto attr : node.attributes()) {
      check_image(attr.name(), attr.value());
      control->SetAttribute(Utf8ToWide(attr.name()), Utf8ToWide(attr.value()));
    }
    if (auto* container = static_cast<CContainerUI*>(control->GetInterface(L"Container"))) {
      // Text and comment nodes are skipped; only elements become controls.
      for (auto child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (CControlUI* sub = build(child)) container->Add(sub);
      }
    }
    return control;
  };

  CControlUI* root = nullptr;
  for (auto child : window.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string kind = child.name();
    if (kind == "Font") {
      if (manager == nullptr) continue;
      TFontInfo font;
      font.name = Utf8ToWide(child.attribute("name").as_string());
      font.size = child.attribute("size").as_int(12);
      font.bold = child.attribute("bold").as_bool(false);
      font.underline = child.attribute("underline").as_bool(false);
      font.italic = child.attribute("italic").as_bool(false);
      int id = child.attribute("id").as_int(-1);
      manager->AddFont(id, font, child.attribute("default").as_bool(false));
      continue;
    }
    if (kind == "Default" || kind == "Image" || kind == "Style") continue;
    // Root stays null when an element fails to build, so the next sibling gets a try; once a root
    // exists, later controls are ignored.
    if (root != nullptr) continue;  // one root control
    root = build(child);
  }
  if (root == nullptr) {
    error_ = "layout has no control";
    SetLastError(ERROR_BAD_FORMAT);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return root;
}

}  // namespace platform::kit
