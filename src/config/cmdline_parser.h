// A small parser for long and short options over wide-character arguments.
// Values are typed (int32, uint64, wide text); bad input never throws: every
// problem becomes one text in the error list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cmdline {

// Turns argument text into T. " 42" reads 42 because extraction skips leading blanks, while "42 ",
// "4x" and "" give nothing: extraction fails or text is left over.
template <typename T>
struct default_reader {
  // Standard stream extraction that must consume the whole text.
  std::optional<T> operator()(const std::wstring& text) const {
    std::wistringstream in(text);
    T value{};
    in >> value;
    if (in.fail()) return std::nullopt;
    if (in.peek() != std::char_traits<wchar_t>::eof()) return std::nullopt;
    return value;
  }
};

// Text options take any argument exactly as given, including an empty one, so a text value is
// never refused.
template <>
struct default_reader<std::wstring> {
  std::optional<std::wstring> operator()(const std::wstring& text) const { return text; }
};

class parser {
 public:
  // This is the untyped face kept in the parser's map; get casts back to option_with_value<T> to
  // read a value.
  class option_base {
   public:
    virtual ~option_base() = default;
    virtual bool takes_value() const = 0;
    virtual bool set_value(const std::wstring& text) = 0;
    virtual bool set_without_value() = 0;
    virtual bool is_set() const = 0;
    virtual bool is_valid() const = 0;
    virtual bool is_required() const = 0;
    virtual const std::wstring& option_name() const = 0;
    virtual wchar_t short_letter() const = 0;
    virtual const std::wstring& description_text() const = 0;
    virtual std::wstring short_usage() const = 0;
  };

  // The value starts at the default. set_ records whether the command line gave one, which is what
  // exist() and is_valid() read.
  template <typename T>
  class option_with_value : public option_base {
   public:
    option_with_value(std::wstring name, wchar_t letter, bool required, std::wstring description, T default_value)
        : name_(std::move(name)),
          letter_(letter),
          required_(required),
          default_(default_value),
          value_(default_value) {
      // This runs after the members are set because FullDescription reads required_ and default_.
      // Example: "n" becomes "n (int)" when required, and "n (int [=3])" when optional with a
      // default of 3.
      description_ = FullDescription(description);
    }
    bool takes_value() const override { return true; }
    // A refused text changes neither value_ nor set_, so an earlier good value stands.
    bool set_value(const std::wstring& text) override {
      auto v = read_value(text);
      if (!v) return false;
      value_ = *v;
      set_ = true;
      return true;
    }
    // A typed option always needs a value, so a bare flag is refused.
    bool set_without_value() override { return false; }
    bool is_set() const override { return set_; }
    bool is_valid() const override { return !required_ || set_; }
    bool is_required() const override { return required_; }
    const std::wstring& option_name() const override { return name_; }
    wchar_t short_letter() const override { return letter_; }
    const std::wstring& description_text() const override { return description_; }
    // Usage shows the type, not the default, for example "--count=int".
    std::wstring short_usage() const override { return L"--" + name_ + L"=" + TypeName(); }
    const T& value() const { return value_; }

   protected:
    virtual std::optional<T> read_value(const std::wstring& text) const = 0;

   private:
    static std::wstring TypeName();
    static std::wstring ValueText(const T& v);
    std::wstring FullDescription(const std::wstring& given) const {
      std::wstring d = given + L" (" + TypeName();
      if (!required_) d += L" [=" + ValueText(default_) + L"]";
      return d + L")";
    }

    std::wstring name_;
    wchar_t letter_;
    bool required_;
    std::wstring description_;
    bool set_ = false;
    T default_;
    T value_;
  };

  // The reader is fixed as a template parameter. A fresh Reader is made for each read, so readers
  // keep no state between reads.
  template <typename T, typename Reader>
  class option_with_value_with_reader : public option_with_value<T> {
   public:
    using option_with_value<T>::option_with_value;

   protected:
    std::optional<T> read_value(const std::wstring& text) const override { return Reader()(text); }
  };

  parser() = default;
  // Copying is deleted because options_ owns its options and ordered_ points into them.
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // Each overload returns false for an already registered long name; a short name of 0 gives no
  // short form.
  bool add(const std::wstring& name, wchar_t short_name, const std::wstring& description, std::uint64_t = 0);
  bool add(const std::wstring& name, wchar_t short_name, const std::wstring& description, std::int32_t);
  bool add(const std::wstring& name, wchar_t short_name, const std::wstring& description,
           const std::wstring& default_value);
  // Registers an int32 option (the form with no typed default).
  bool add_int(const std::wstring& name, wchar_t short_name = 0, const std::wstring& description = L"");
  bool add_uint64(const std::wstring& name, wchar_t short_name = 0, const std::wstring& description = L"");
  bool add_text(const std::wstring& name, wchar_t short_name = 0, const std::wstring& description = L"",
                const std::wstring& default_value = L"");

  bool parse(int argc, const wchar_t* const* argv);
  bool parse(const std::vector<std::wstring>& args);

  bool exist(const std::wstring& name) const;
  std::optional<std::wstring> get_text(const std::wstring& name) const { return get<std::wstring>(name); }
  std::optional<std::uint64_t> get_uint64(const std::wstring& name) const { return get<std::uint64_t>(name); }
  std::optional<std::int32_t> get_int(const std::wstring& name) const { return get<std::int32_t>(name); }

  // Returns the default when no value was given, so use exist() to tell the two apart. An unknown
  // name, or a T other than the registered type, gives nothing.
  template <typename T>
  std::optional<T> get(const std::wstring& name) const {
    auto it = options_.find(name);
    if (it == options_.end()) return std::nullopt;
    auto* typed = dynamic_cast<const option_with_value<T>*>(it->second.get());
    if (typed == nullptr) return std::nullopt;
    return typed->value();
  }

  // These are public; the errors they record go into the same list that the next parse clears.
  void set_option_value(const std::wstring& name, const std::wstring& value);
  void set_option_flag(const std::wstring& name);

  const std::vector<std::wstring>& rest() const { return others_; }
  const std::vector<std::wstring>& errors() const { return errors_; }

 private:
  template <typename T>
  bool AddOption(const std::wstring& name, wchar_t short_name, const std::wstring& description, T default_value);

  // Sorted by long name, so the check for shared letters and the "need option" errors follow name
  // order.
  std::map<std::wstring, std::unique_ptr<option_base>> options_;
  std::vector<option_base*> ordered_;
  std::vector<std::wstring> others_;
  std::vector<std::wstring> errors_;
};

}  // namespace cmdline
