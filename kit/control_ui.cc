/*
 * Implements the kit's control tree. Attribute text is parsed into typed properties, and each
 * setter that changes a value journals the new value as JSON through the paint manager. Each
 * class's SetAttribute handles its own names, stores their raw text in attributes_, and passes
 * every other name up the class chain to CControlUI, which stores any name it sees. Containers own
 * their children, pass the manager down the tree with themselves as parent, and search and visit
 * the tree depth first. Options register in the manager's groups, so selecting one clears the
 * others.
 */
#include "kit/control_ui.h"

#include <algorithm>
#include <cwctype>

#include <fmt/format.h>

#include "kit/paint_manager_ui.h"
#include "platform/text.h"

namespace platform::kit {

// ---------------------------------------------------------------------------
// Attribute helpers.

bool ParseBool(const std::wstring& text) { return EqualsNoCase(text, L"true") || text == L"1"; }

// Reads a leading decimal integer, so "12px" gives 12 and " -3" gives -3. Text with no digits, or
// a value outside int range, makes std::stoi throw, and the fallback is returned.
int ParseInt(const std::wstring& text, int fallback) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used, 10);
    return used > 0 ? v : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// Splits on commas into left, top, right and bottom. Missing or unreadable parts become 0: "1,2,3"
// gives {1,2,3,0} and "a,5,,7" gives {0,5,0,7}. Anything after the fourth part is ignored.
RECT ParseRect(const std::wstring& text) {
  LONG v[4] = {0, 0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 4 && start <= text.size(); ++i) {
    size_t comma = text.find(L',', start);
    std::wstring part = text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
    v[i] = ParseInt(part, 0);
    if (comma == std::wstring::npos) break;
    start = comma + 1;
  }
  return RECT{v[0], v[1], v[2], v[3]};
}

// Accepts hex digits after optional leading whitespace and an optional # or 0x/0X prefix.
DWORD ParseColor(const std::wstring& text) {
  std::wstring t = text;
  while (!t.empty() && std::iswspace(t.front())) t.erase(t.begin());
  if (!t.empty() && t.front() == L'#') t.erase(t.begin());
  if (t.size() > 2 && t[0] == L'0' && (t[1] == L'x' || t[1] == L'X')) t = t.substr(2);
  try {
    size_t used = 0;
    unsigned long v = std::stoul(t, &used, 16);
    // Six or fewer digits carry no alpha, so full alpha is added: "#FF0000" becomes 0xFFFF0000,
    // while "80FF0000" keeps alpha 0x80.
    if (used <= 6) v |= 0xFF000000UL;
    return static_cast<DWORD>(v);
  } catch (const std::exception&) {
    // Empty or non-hex text, and values std::stoul cannot hold, give 0.
    return 0;
  }
}

// Without file= the whole text is the file name. "file='a.png' dest='0,0'" gives a.png. An
// unquoted "file=a.png corner=2" stops at the first space. A quote with no closing quote takes the
// rest of the text.
std::wstring ImageFile(const std::wstring& image) {
  auto pos = image.find(L"file=");
  if (pos == std::wstring::npos) return image;
  pos += 5;
  if (pos >= image.size()) return L"";
  wchar_t quote = image[pos];
  if (quote == L'\'' || quote == L'"') {
    auto end = image.find(quote, pos + 1);
    return image.substr(pos + 1, end == std::wstring::npos ? std::wstring::npos : end - pos - 1);
  }
  auto end = image.find(L' ', pos);
  return image.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
}

std::string RectText(const RECT& r) { return fmt::format("{},{},{},{}", r.left, r.top, r.right, r.bottom); }

// 0xFFFF0000 gives "#FFFF0000", a form that ParseColor reads back to the same value.
std::string ColorText(DWORD color) { return fmt::format("#{:08X}", color); }

namespace {

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

nlohmann::json ImageValue(const std::wstring& image) {
  // An empty image is journalled as an empty string rather than as an object.
  if (image.empty()) return "";
  TImageInfo info = CPaintManagerUI::GetImageInfo(ImageFile(image));
  // "file" keeps the full description, while "found" comes from looking up only the extracted file
  // name.
  return {{"file", WideToUtf8(image)}, {"found", info.found}};
}

}  // namespace

// ---------------------------------------------------------------------------
// CControlUI

void* CControlUI::GetInterface(const std::wstring& name) {
  return name == L"Control" ? this : nullptr;
}

void CControlUI::Changed(const char* property, nlohmann::json value) {
  // Without a manager the value is only kept in the control and nothing is journalled.
  if (manager_ != nullptr) manager_->JournalControl(this, property, std::move(value));
}

void CControlUI::SetText(const std::wstring& text) {
  // Equal text returns early, so a no-op writes no journal entry. Every setter below follows the
  // same rule.
  if (text_ == text) return;
  text_ = text;
  Changed("text", WideToUtf8(text));
}

bool CControlUI::IsVisible() const {
  if (!visible_) return false;
  // A control counts as visible only when it and every ancestor are visible. Hiding a container
  // therefore hides its subtree without changing the children's own flags.
  return parent_ == nullptr || parent_->IsVisible();
}

void CControlUI::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  Changed("visible", visible);
}

void CControlUI::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Changed("enabled", enabled);
}

void CControlUI::SetFloat(bool value) {
  if (float_ == value) return;
  float_ = value;
  Changed("float", value);
}

void CControlUI::SetPos(RECT pos) {
  if (SameRect(pos_, pos)) return;
  pos_ = pos;
  Changed("pos", RectText(pos));
}

void CControlUI::SetPadding(RECT padding) {
  if (SameRect(padding_, padding)) return;
  padding_ = padding;
  Changed("padding", RectText(padding));
}

void CControlUI::SetFixedWidth(int cx) {
  // Negative widths are ignored, as are equal ones.
  if (cx < 0 || fixed_width_ == cx) return;
  fixed_width_ = cx;
  Changed("width", cx);
}

void CControlUI::SetFixedHeight(int cy) {
  if (cy < 0 || fixed_height_ == cy) return;
  fixed_height_ = cy;
  Changed("height", cy);
}

void CControlUI::SetBkImage(const std::wstring& image) {
  if (bk_image_ == image) return;
  bk_image_ = image;
  Changed("bkimage", ImageValue(image));
}

void CControlUI::SetBkColor(DWORD color) {
  if (bk_color_ == color) return;
  bk_color_ = color;
  Changed("bkcolor", ColorText(color));
}

void CControlUI::SetToolTip(const std::wstring& text) {
  if (tooltip_ == text) return;
  tooltip_ = text;
  Changed("tooltip", WideToUtf8(text));
}

void CControlUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  // The raw text is stored before dispatch, so GetAttribute returns exactly what was set,
  // including names no class handles.
  attributes_[name] = value;
  if (name == L"name") {
    SetName(value);
  } else if (name == L"text") {
    SetText(value);
  } else if (name == L"visible") {
    SetVisible(ParseBool(value));
  } else if (name == L"enabled") {
    SetEnabled(ParseBool(value));
  } else if (name == L"float") {
    SetFloat(ParseBool(value));
  } else if (name == L"pos") {
    // pos also fixes the size when an extent is positive: "10,20,110,50" sets width 100 and height
    // 30. A zero or inverted extent leaves that fixed size as it was.
    RECT r = ParseRect(value);
    SetPos(r);
    if (r.right - r.left > 0) SetFixedWidth(r.right - r.left);
    if (r.bottom - r.top > 0) SetFixedHeight(r.bottom - r.top);
  } else if (name == L"padding") {
    SetPadding(ParseRect(value));
  } else if (name == L"width") {
    SetFixedWidth(ParseInt(value));
  } else if (name == L"height") {
    SetFixedHeight(ParseInt(value));
  } else if (name == L"bkimage") {
    SetBkImage(value);
  } else if (name == L"bkcolor") {
    SetBkColor(ParseColor(value));
  } else if (name == L"tooltip") {
    SetToolTip(value);
  } else if (name == L"userdata") {
    SetUserData(value);
  }
}

std::wstring CControlUI::GetAttribute(const std::wstring& name) const {
  auto it = attributes_.find(name);
  // An unknown name gives empty text.
  return it == attributes_.end() ? std::wstring() : it->second;
}

void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
  manager_ = manager;
  parent_ = parent;
}

// The base class only reports whether the control can act; subclasses perform the action after
// this check.
bool CControlUI::Activate() { return IsVisible() && IsEnabled(); }

CControlUI* CControlUI::FindControl(const std::wstring& name) {
  // An empty name never matches, so unnamed controls cannot be found by name.
  return !name.empty() && name_ == name ? this : nullptr;
}

// ---------------------------------------------------------------------------
// CContainerUI and the layouts

void* CContainerUI::GetInterface(const std::wstring& name) {
  if (name == L"Container") return this;
  return CControlUI::GetInterface(name);
}

CControlUI* CContainerUI::GetItemAt(int index) const {
  // An out-of-range index gives null rather than touching items_.
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int CContainerUI::GetItemIndex(CControlUI* control) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].get() == control) return static_cast<int>(i);
  }
  return -1;
}

bool CContainerUI::Add(CControlUI* control) { return AddAt(control, GetCount()); }

bool CContainerUI::AddAt(CControlUI* control, int index) {
  if (control == nullptr || index < 0 || index > GetCount()) return false;
  // The container takes ownership of the child. An index equal to the count appends, which is how
  // Add works.
  items_.insert(items_.begin() + index, std::unique_ptr<CControlUI>(control));
  // Passing this container as parent ties the child's visibility to it. A container child passes
  // the same manager on through its own subtree.
  control->SetManager(manager_, this);
  return true;
}

bool CContainerUI::Remove(CControlUI* control) {
  int index = GetItemIndex(control);
  if (index < 0) return false;
  // Every control of the removed subtree goes to ReapObjects before the erase destroys them, so
  // the manager can drop what it holds for them.
  if (manager_ != nullptr) control->ForEach([&](CControlUI* c) { manager_->ReapObjects(c); });
  items_.erase(items_.begin() + index);
  return true;
}

// Removes from the back, so each Remove finds its child at the last index.
void CContainerUI::RemoveAll() {
  while (!items_.empty()) Remove(items_.back().get());
}

void CContainerUI::SetInset(RECT inset) {
  if (SameRect(inset_, inset)) return;
  inset_ = inset;
  Changed("inset", RectText(inset));
}

void CContainerUI::SetChildPadding(int padding) {
  if (child_padding_ == padding) return;
  child_padding_ = padding;
  Changed("childpadding", padding);
}

void CContainerUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"inset") {
    // Stores its own names here, because these names never reach CControlUI::SetAttribute.
    attributes_[name] = value;
    SetInset(ParseRect(value));
  } else if (name == L"childpadding") {
    attributes_[name] = value;
    SetChildPadding(ParseInt(value));
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
  CControlUI::SetManager(manager, parent);
  // Children always get this container as parent, whatever parent the container itself was given.
  for (auto& item : items_) item->SetManager(manager, this);
}

CControlUI* CContainerUI::FindControl(const std::wstring& name) {
  // Checks itself first, then each child in order, depth first. With duplicate names the first
  // match in that order wins.
  if (CControlUI* self = CControlUI::FindControl(name)) return self;
  return FindSubControl(name);
}

CControlUI* CContainerUI::FindSubControl(const std::wstring& name) {
  for (auto& item : items_) {
    if (CControlUI* found = item->FindControl(name)) return found;
  }
  return nullptr;
}

void CContainerUI::ForEach(const std::function<void(CControlUI*)>& fn) {
  // Visits in preorder: the container before its children.
  fn(this);
  for (auto& item : items_) item->ForEach(fn);
}

void* CVerticalLayoutUI::GetInterface(const std::wstring& name) {
  // Each GetInterface answers its own name and then delegates up the chain, so a vertical layout
  // also answers "Container" and "Control".
  if (name == L"VerticalLayout") return this;
  return CContainerUI::GetInterface(name);
}

void* CHorizontalLayoutUI::GetInterface(const std::wstring& name) {
  if (name == L"HorizontalLayout") return this;
  return CContainerUI::GetInterface(name);
}

// ---------------------------------------------------------------------------
// CLabelUI

void* CLabelUI::GetInterface(const std::wstring& name) {
  if (name == L"Label") return this;
  return CControlUI::GetInterface(name);
}

void CLabelUI::SetTextColor(DWORD color) {
  if (text_color_ == color) return;
  text_color_ = color;
  Changed("textcolor", ColorText(color));
}

void CLabelUI::SetDisabledTextColor(DWORD color) {
  if (disabled_text_color_ == color) return;
  disabled_text_color_ = color;
  Changed("disabledtextcolor", ColorText(color));
}

void CLabelUI::SetFont(int index) {
  if (font_ == index) return;
  font_ = index;
  Changed("font", index);
}

void CLabelUI::SetTextPadding(RECT padding) {
  if (SameRect(text_padding_, padding)) return;
  text_padding_ = padding;
  Changed("textpadding", RectText(padding));
}

void CLabelUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"textcolor") {
    attributes_[name] = value;
    SetTextColor(ParseColor(value));
  } else if (name == L"disabledtextcolor") {
    attributes_[name] = value;
    SetDisabledTextColor(ParseColor(value));
  } else if (name == L"font") {
    attributes_[name] = value;
    // An unreadable font index becomes -1.
    SetFont(ParseInt(value, -1));
  } else if (name == L"textpadding") {
    attributes_[name] = value;
    SetTextPadding(ParseRect(value));
  } else if (name == L"autocalcwidth") {
    attributes_[name] = value;
    SetAutoCalcWidth(ParseBool(value));
  } else {
    CControlUI::SetAttribute(name, value);
  }
}

// ---------------------------------------------------------------------------
// CButtonUI

void* CButtonUI::GetInterface(const std::wstring& name) {
  if (name == L"Button") return this;
  return CLabelUI::GetInterface(name);
}

void CButtonUI::SetNormalImage(const std::wstring& image) {
  if (normal_image_ == image) return;
  normal_image_ = image;
  Changed("normalimage", ImageValue(image));
}

void CButtonUI::SetHotImage(const std::wstring& image) {
  if (hot_image_ == image) return;
  hot_image_ = image;
  Changed("hotimage", ImageValue(image));
}

void CButtonUI::SetPushedImage(const std::wstring& image) {
  if (pushed_image_ == image) return;
  pushed_image_ = image;
  Changed("pushedimage", ImageValue(image));
}

void CButtonUI::SetDisabledImage(const std::wstring& image) {
  if (disabled_image_ == image) return;
  disabled_image_ = image;
  Changed("disabledimage", ImageValue(image));
}

bool CButtonUI::Activate() {
  if (!CControlUI::Activate()) return false;
  // The click notification goes out only after the base check finds the control visible and
  // enabled.
  if (manager_ != nullptr) manager_->SendNotify(this, DUI_MSGTYPE_CLICK);
  return true;
}

void CButtonUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"normalimage") {
    attributes_[name] = value;
    SetNormalImage(value);
  } else if (name == L"hotimage") {
    attributes_[name] = value;
    SetHotImage(value);
  } else if (name == L"pushedimage") {
    attributes_[name] = value;
    SetPushedImage(value);
  } else if (name == L"disabledimage") {
    attributes_[name] = value;
    SetDisabledImage(value);
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

// ---------------------------------------------------------------------------
// COptionUI

COptionUI::~COptionUI() {
  // Leaves its group so that the manager keeps no pointer to a destroyed option.
  if (manager_ != nullptr && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
}

void* COptionUI::GetInterface(const std::wstring& name) {
  if (name == L"Option") return this;
  return CButtonUI::GetInterface(name);
}

void COptionUI::SetGroup(const std::wstring& group) {
  if (group_ == group) return;
  // The option leaves its old group before it joins the new one. An empty group name joins no
  // group.
  if (manager_ != nullptr && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
  group_ = group;
  if (manager_ != nullptr && !group_.empty()) manager_->AddOptionGroup(group_, this);
  Changed("group", WideToUtf8(group));
}

void COptionUI::Selected(bool selected, bool trigger_event) {
  // An unchanged state returns before anything else. This also ends the recursion, because group
  // members that are already cleared stop here.
  if (selected_ == selected) return;
  selected_ = selected;
  Changed("selected", selected);
  if (manager_ != nullptr && selected_ && !group_.empty()) {
    // Selecting clears every other member of the group, passing the same trigger_event. Clearing
    // never walks the group, because only a selected option does.
    for (COptionUI* other : manager_->GetOptionGroup(group_)) {
      if (other != this) other->Selected(false, trigger_event);
    }
  }
  // When trigger_event is set, the notification is sent for clears as well as for selects.
  if (trigger_event && manager_ != nullptr) manager_->SendNotify(this, DUI_MSGTYPE_SELECTCHANGED);
}

void COptionUI::SetSelectedImage(const std::wstring& image) {
  if (selected_image_ == image) return;
  selected_image_ = image;
  Changed("selectedimage", ImageValue(image));
}

void COptionUI::SetSelectedHotImage(const std::wstring& image) {
  if (selected_hot_image_ == image) return;
  selected_hot_image_ = image;
  Changed("selectedhotimage", ImageValue(image));
}

bool COptionUI::Activate() {
  if (!CButtonUI::Activate()) return false;
  if (!group_.empty()) {
    // Activating a grouped option only selects it; activating an ungrouped one toggles it.
    Selected(true);
  } else {
    Selected(!selected_);
  }
  return true;
}

void COptionUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"group") {
    attributes_[name] = value;
    SetGroup(value);
  } else if (name == L"selected") {
    attributes_[name] = value;
    // A selection set from markup sends no notification.
    Selected(ParseBool(value), false);
  } else if (name == L"selectedimage") {
    attributes_[name] = value;
    SetSelectedImage(value);
  } else if (name == L"selectedhotimage") {
    attributes_[name] = value;
    SetSelectedHotImage(value);
  } else {
    CButtonUI::SetAttribute(name, value);
  }
}

void COptionUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
  // The option leaves the old manager's group only when the manager changes. joined records that
  // it is already registered with this manager, so re-parenting under the same manager does not
  // add it twice.
  if (manager_ != nullptr && manager_ != manager && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
  bool joined = manager_ == manager;
  CButtonUI::SetManager(manager, parent);
  if (manager_ != nullptr && !joined && !group_.empty()) manager_->AddOptionGroup(group_, this);
}

// ---------------------------------------------------------------------------
// CEditUI

void* CEditUI::GetInterface(const std::wstring& name) {
  if (name == L"Edit") return this;
  return CLabelUI::GetInterface(name);
}

void CEditUI::SetReadOnly(bool value) {
  if (read_only_ == value) return;
  read_only_ = value;
  Changed("readonly", value);
}

bool CEditUI::InputText(const std::wstring& text) {
  if (!IsVisible() || !IsEnabled() || read_only_) return false;
  // max_char_ 0 means no limit. With a limit of 5, "abcdefg" becomes "abcde".
  std::wstring t = max_char_ > 0 && text.size() > max_char_ ? text.substr(0, max_char_) : text;
  SetText(t);
  // The notification is sent even when the text was unchanged and SetText journalled nothing.
  if (manager_ != nullptr) manager_->SendNotify(this, DUI_MSGTYPE_TEXTCHANGED);
  return true;
}

void CEditUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"readonly") {
    attributes_[name] = value;
    SetReadOnly(ParseBool(value));
  } else if (name == L"maxchar") {
    attributes_[name] = value;
    // An unreadable maxchar becomes 255, and a negative value becomes 0, which removes the limit.
    SetMaxChar(static_cast<UINT>(std::max(0, ParseInt(value, 255))));
  } else if (name == L"password") {
    attributes_[name] = value;
    SetPasswordMode(ParseBool(value));
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

// ---------------------------------------------------------------------------
// CProgressUI

void* CProgressUI::GetInterface(const std::wstring& name) {
  if (name == L"Progress") return this;
  return CLabelUI::GetInterface(name);
}

void CProgressUI::SetMinValue(int value) {
  if (min_ == value) return;
  min_ = value;
  Changed("min", value);
}

void CProgressUI::SetMaxValue(int value) {
  if (max_ == value) return;
  max_ = value;
  Changed("max", value);
}

void CProgressUI::SetValue(int value) {
  if (value_ == value) return;
  value_ = value;
  Changed("value", value);
}

void CProgressUI::SetForeImage(const std::wstring& image) {
  if (fore_image_ == image) return;
  fore_image_ = image;
  Changed("foreimage", ImageValue(image));
}

void CProgressUI::SetAttribute(const std::wstring& name, const std::wstring& value) {
  if (name == L"min") {
    attributes_[name] = value;
    SetMinValue(ParseInt(value));
  } else if (name == L"max") {
    attributes_[name] = value;
    // An unreadable max becomes 100.
    SetMaxValue(ParseInt(value, 100));
  } else if (name == L"value") {
    attributes_[name] = value;
    SetValue(ParseInt(value));
  } else if (name == L"foreimage") {
    attributes_[name] = value;
    SetForeImage(value);
  } else if (name == L"hor") {
    attributes_[name] = value;
    // hor is stored without going through a setter, so it writes no journal entry.
    horizontal_ = ParseBool(value);
  } else {
    CLabelUI::SetAttribute(name, value);
  }
}

}  // namespace platform::kit
