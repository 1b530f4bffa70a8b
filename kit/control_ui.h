// The kit's control tree: the base control and the controls the skins use
// (VerticalLayout, HorizontalLayout, Label, Button, Option, Edit, Progress).
// Controls keep their state without drawing; once a control belongs to a
// window, every change of a property is written to the window journal.
// Controls are touched on the thread of their window.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/ui_base.h"
#include "platform/window_system.h"

namespace platform::kit {

class CControlUI {
 public:
  CControlUI() = default;
  virtual ~CControlUI() = default;
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  virtual std::wstring GetClass() const { return L"ControlUI"; }
  // The control as the named kind ("Control", "Label", "Button", ...) or
  // nullptr.
  virtual void* GetInterface(const std::wstring& name);

  const std::wstring& GetName() const { return name_; }
  void SetName(const std::wstring& name) { name_ = name; }

  virtual std::wstring GetText() const { return text_; }
  virtual void SetText(const std::wstring& text);

  // Visible when the control and every container above it are.
  virtual bool IsVisible() const;
  bool IsOwnVisible() const { return visible_; }
  virtual void SetVisible(bool visible = true);
  virtual bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled = true);

  bool IsFloat() const { return float_; }
  void SetFloat(bool value = true);
  RECT GetPos() const { return pos_; }
  void SetPos(RECT pos);
  RECT GetPadding() const { return padding_; }
  void SetPadding(RECT padding);
  int GetFixedWidth() const { return fixed_width_; }
  void SetFixedWidth(int cx);
  int GetFixedHeight() const { return fixed_height_; }
  void SetFixedHeight(int cy);

  std::wstring GetBkImage() const { return bk_image_; }
  void SetBkImage(const std::wstring& image);
  DWORD GetBkColor() const { return bk_color_; }
  void SetBkColor(DWORD color);

  std::wstring GetToolTip() const { return tooltip_; }
  void SetToolTip(const std::wstring& text);
  std::wstring GetUserData() const { return user_data_; }
  void SetUserData(const std::wstring& text) { user_data_ = text; }
  UINT_PTR GetTag() const { return tag_; }
  void SetTag(UINT_PTR tag) { tag_ = tag; }

  // Sets one layout attribute by its skin name; unknown names are kept and
  // returned by GetAttribute only.
  virtual void SetAttribute(const std::wstring& name, const std::wstring& value);
  std::wstring GetAttribute(const std::wstring& name) const;

  CControlUI* GetParent() const { return parent_; }
  CPaintManagerUI* GetManager() const { return manager_; }
  // Attaches the control (and its children) to a window's manager.
  virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent);

  // What a click on the control does; false when it cannot be activated
  // (hidden or disabled).
  virtual bool Activate();

  // Finds this control or one below it by name.
  virtual CControlUI* FindControl(const std::wstring& name);
  // Calls `fn` for this control and every one below it.
  virtual void ForEach(const std::function<void(CControlUI*)>& fn) { fn(this); }

 protected:
  // Writes a changed property to the journal (once the control is attached).
  void Changed(const char* property, nlohmann::json value);

  std::wstring name_;
  std::wstring text_;
  bool visible_ = true;
  bool enabled_ = true;
  bool float_ = false;
  RECT pos_;
  RECT padding_;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  std::wstring bk_image_;
  DWORD bk_color_ = 0;
  std::wstring tooltip_;
  std::wstring user_data_;
  UINT_PTR tag_ = 0;
  std::map<std::wstring, std::wstring> attributes_;
  CControlUI* parent_ = nullptr;
  CPaintManagerUI* manager_ = nullptr;
};

class CContainerUI : public CControlUI {
 public:
  std::wstring GetClass() const override { return L"ContainerUI"; }
  void* GetInterface(const std::wstring& name) override;

  int GetCount() const { return static_cast<int>(items_.size()); }
  CControlUI* GetItemAt(int index) const;
  int GetItemIndex(CControlUI* control) const;
  // Takes ownership.
  bool Add(CControlUI* control);
  bool AddAt(CControlUI* control, int index);
  // Deletes the control.
  bool Remove(CControlUI* control);
  void RemoveAll();

  RECT GetInset() const { return inset_; }
  void SetInset(RECT inset);
  int GetChildPadding() const { return child_padding_; }
  void SetChildPadding(int padding);

  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void SetManager(CPaintManagerUI* manager, CControlUI* parent) override;
  CControlUI* FindControl(const std::wstring& name) override;
  // Like FindControl, only below this container.
  CControlUI* FindSubControl(const std::wstring& name);
  void ForEach(const std::function<void(CControlUI*)>& fn) override;

 protected:
  std::vector<std::unique_ptr<CControlUI>> items_;
  RECT inset_;
  int child_padding_ = 0;
};

class CVerticalLayoutUI : public CContainerUI {
 public:
  std::wstring GetClass() const override { return L"VerticalLayoutUI"; }
  void* GetInterface(const std::wstring& name) override;
};

class CHorizontalLayoutUI : public CContainerUI {
 public:
  std::wstring GetClass() const override { return L"HorizontalLayoutUI"; }
  void* GetInterface(const std::wstring& name) override;
};

class CLabelUI : public CControlUI {
 public:
  std::wstring GetClass() const override { return L"LabelUI"; }
  void* GetInterface(const std::wstring& name) override;

  DWORD GetTextColor() const { return text_color_; }
  void SetTextColor(DWORD color);
  DWORD GetDisabledTextColor() const { return disabled_text_color_; }
  void SetDisabledTextColor(DWORD color);
  int GetFont() const { return font_; }
  void SetFont(int index);
  RECT GetTextPadding() const { return text_padding_; }
  void SetTextPadding(RECT padding);
  bool GetAutoCalcWidth() const { return auto_calc_width_; }
  void SetAutoCalcWidth(bool value) { auto_calc_width_ = value; }

  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

 protected:
  DWORD text_color_ = 0;
  DWORD disabled_text_color_ = 0;
  int font_ = -1;
  RECT text_padding_;
  bool auto_calc_width_ = false;
};

class CButtonUI : public CLabelUI {
 public:
  std::wstring GetClass() const override { return L"ButtonUI"; }
  void* GetInterface(const std::wstring& name) override;

  std::wstring GetNormalImage() const { return normal_image_; }
  void SetNormalImage(const std::wstring& image);
  std::wstring GetHotImage() const { return hot_image_; }
  void SetHotImage(const std::wstring& image);
  std::wstring GetPushedImage() const { return pushed_image_; }
  void SetPushedImage(const std::wstring& image);
  std::wstring GetDisabledImage() const { return disabled_image_; }
  void SetDisabledImage(const std::wstring& image);

  // Sends "click".
  bool Activate() override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

 protected:
  std::wstring normal_image_;
  std::wstring hot_image_;
  std::wstring pushed_image_;
  std::wstring disabled_image_;
};

class COptionUI : public CButtonUI {
 public:
  ~COptionUI() override;
  std::wstring GetClass() const override { return L"OptionUI"; }
  void* GetInterface(const std::wstring& name) override;

  std::wstring GetGroup() const { return group_; }
  void SetGroup(const std::wstring& group);
  bool IsSelected() const { return selected_; }
  // Changes the selection; in a group, selecting one clears the others.
  // Sends "selectchanged" when the selection changes and `trigger_event`.
  void Selected(bool selected, bool trigger_event = true);

  std::wstring GetSelectedImage() const { return selected_image_; }
  void SetSelectedImage(const std::wstring& image);
  std::wstring GetSelectedHotImage() const { return selected_hot_image_; }
  void SetSelectedHotImage(const std::wstring& image);

  // Sends "click" first (the handler sees the selection before the click),
  // then toggles the selection (in a group: selects).
  bool Activate() override;
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;
  void SetManager(CPaintManagerUI* manager, CControlUI* parent) override;

 protected:
  std::wstring group_;
  bool selected_ = false;
  std::wstring selected_image_;
  std::wstring selected_hot_image_;
};

class CEditUI : public CLabelUI {
 public:
  std::wstring GetClass() const override { return L"EditUI"; }
  void* GetInterface(const std::wstring& name) override;

  bool IsReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  UINT GetMaxChar() const { return max_char_; }
  void SetMaxChar(UINT value) { max_char_ = value; }
  bool IsPasswordMode() const { return password_; }
  void SetPasswordMode(bool value) { password_ = value; }

  // What typing does: the text changes and "textchanged" is sent. False
  // when the edit is hidden, disabled or read-only.
  bool InputText(const std::wstring& text);
  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

 protected:
  bool read_only_ = false;
  UINT max_char_ = 255;
  bool password_ = false;
};

class CProgressUI : public CLabelUI {
 public:
  std::wstring GetClass() const override { return L"ProgressUI"; }
  void* GetInterface(const std::wstring& name) override;

  int GetMinValue() const { return min_; }
  void SetMinValue(int value);
  int GetMaxValue() const { return max_; }
  void SetMaxValue(int value);
  int GetValue() const { return value_; }
  void SetValue(int value);
  std::wstring GetForeImage() const { return fore_image_; }
  void SetForeImage(const std::wstring& image);
  bool IsHorizontal() const { return horizontal_; }

  void SetAttribute(const std::wstring& name, const std::wstring& value) override;

 protected:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  bool horizontal_ = true;
  std::wstring fore_image_;
};

// Attribute text helpers shared with the builder.
bool ParseBool(const std::wstring& text);
int ParseInt(const std::wstring& text, int fallback = 0);
// "l,t,r,b" (missing parts are 0).
RECT ParseRect(const std::wstring& text);
// "#AARRGGBB", "0xAARRGGBB" or "AARRGGBB" (six digits get an opaque alpha).
DWORD ParseColor(const std::wstring& text);
// The file of an image attribute: the value itself, or its file='...' part.
std::wstring ImageFile(const std::wstring& image);
std::string RectText(const RECT& r);
std::string ColorText(DWORD color);

}  // namespace platform::kit
