/*
 * Implements typed registration and one pass over the arguments. AddOption stores options by long
 * name. parse builds a table from letters to names, routes each value through set_option_value or
 * set_option_flag, then checks which options are required. Problems are collected in errors_
 * without stopping the walk, so one run can report several.
 */
#include "src/config/cmdline_parser.h"

namespace cmdline {

// These are defined for int32, uint64 and wide text, the three types that the add overloads
// register.
template <>
std::wstring parser::option_with_value<std::int32_t>::TypeName() {
  return L"int";
}
template <>
std::wstring parser::option_with_value<std::uint64_t>::TypeName() {
  return L"unsigned __int64";
}
template <>
std::wstring parser::option_with_value<std::wstring>::TypeName() {
  return L"string";
}
template <>
std::wstring parser::option_with_value<std::int32_t>::ValueText(const std::int32_t& v) {
  return std::to_wstring(v);
}
template <>
std::wstring parser::option_with_value<std::uint64_t>::ValueText(const std::uint64_t& v) {
  return std::to_wstring(v);
}
template <>
std::wstring parser::option_with_value<std::wstring>::ValueText(const std::wstring& v) {
  return v;
}

// A duplicate long name returns false and keeps the first option. Every option is built as
// required, with default_reader for its type, and its default is also its starting value.
template <typename T>
bool parser::AddOption(const std::wstring& name, wchar_t short_name, const std::wstring& description,
                       T default_value) {
  if (options_.count(name) != 0) return false;
  auto opt = std::make_unique<option_with_value_with_reader<T, default_reader<T>>>(name, short_name, true,
                                                                                    description, default_value);
  // ordered_ keeps registration order beside the name-sorted map. The raw pointer stays valid
  // because moving the unique_ptr into the map does not move the object it owns.
  ordered_.push_back(opt.get());
  options_.emplace(name, std::move(opt));
  return true;
}

bool parser::add(const std::wstring& name, wchar_t short_name, const std::wstring& description, std::uint64_t v) {
  return AddOption<std::uint64_t>(name, short_name, description, v);
}
bool parser::add(const std::wstring& name, wchar_t short_name, const std::wstring& description, std::int32_t v) {
  return AddOption<std::int32_t>(name, short_name, description, v);
}
bool parser::add(const std::wstring& name, wchar_t short_name, const std::wstring& description,
                 const std::wstring& default_value) {
  return AddOption<std::wstring>(name, short_name, description, default_value);
}
bool parser::add_int(const std::wstring& name, wchar_t short_name, const std::wstring& description) {
  return AddOption<std::int32_t>(name, short_name, description, 0);
}
bool parser::add_uint64(const std::wstring& name, wchar_t short_name, const std::wstring& description) {
  return AddOption<std::uint64_t>(name, short_name, description, 0);
}
bool parser::add_text(const std::wstring& name, wchar_t short_name, const std::wstring& description,
                      const std::wstring& default_value) {
  return AddOption<std::wstring>(name, short_name, description, default_value);
}

// True only when parsing gave the option a value; a default alone does not count.
bool parser::exist(const std::wstring& name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second->is_set();
}

// An unknown name or a refused value is recorded, and the option keeps its earlier value.
void parser::set_option_value(const std::wstring& name, const std::wstring& value) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back(L"undefined option: --" + name);
    return;
  }
  if (!it->second->set_value(value)) errors_.push_back(L"option value is invalid: --" + name + L"=" + value);
}

void parser::set_option_flag(const std::wstring& name) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    errors_.push_back(L"undefined option: --" + name);
    return;
  }
  if (!it->second->set_without_value()) errors_.push_back(L"option needs value: --" + name);
}

bool parser::parse(const std::vector<std::wstring>& args) {
  std::vector<const wchar_t*> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse(static_cast<int>(argv.size()), argv.data());
}

bool parser::parse(int argc, const wchar_t* const* argv) {
  // Each parse clears errors and leftovers, but values set by an earlier parse remain.
  errors_.clear();
  others_.clear();
  if (argc < 1) {
    errors_.push_back(L"argument number must be longer than 0");
    return false;
  }
  // Maps each short letter to its long name; letter 0 means no short form. Two options sharing a
  // letter fail the parse before any argument is read.
  std::map<wchar_t, std::wstring> lookup;
  for (const auto& [name, opt] : options_) {
    if (name.empty() || opt->short_letter() == 0) continue;
    wchar_t letter = opt->short_letter();
    if (lookup.count(letter) != 0) {
      errors_.push_back(std::wstring(L"short option '") + letter + L"' is ambiguous");
      return false;
    }
    lookup[letter] = name;
  }

  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i] ? argv[i] : L"";
    if (arg.rfind(L"--", 0) == 0) {
      // The split is at the first '=' after the dashes, so "--out=a=b" sets out to "a=b".
      auto eq = arg.find(L'=', 2);
      if (eq != std::wstring::npos) {
        set_option_value(arg.substr(2, eq - 2), arg.substr(eq + 1));
        continue;
      }
      std::wstring name = arg.substr(2);
      auto it = options_.find(name);
      if (it == options_.end()) {
        errors_.push_back(L"undefined option: --" + name);
        continue;
      }
      // A value-taking option consumes the next argument whatever it is: "--count --x" reads count
      // from "--x", which int reading refuses.
      if (it->second->takes_value()) {
        if (i + 1 >= argc) {
          errors_.push_back(L"option needs value: --" + name);
          continue;
        }
        ++i;
        set_option_value(name, argv[i] ? argv[i] : L"");
      } else {
        set_option_flag(name);
      }
      continue;
    }
    if (arg.rfind(L"-", 0) == 0) {
      if (arg.size() == 1) continue;
      // Letters may be grouped. In "-ab 5", only b, the last letter, takes "5"; a goes to the flag
      // path and records an error. A last letter with nothing after it also goes to the flag path.
      for (std::size_t j = 1; j < arg.size(); ++j) {
        wchar_t letter = arg[j];
        auto found = lookup.find(letter);
        if (found == lookup.end()) {
          errors_.push_back(std::wstring(L"undefined short option: -") + letter);
          continue;
        }
        if (found->second.empty()) {
          errors_.push_back(std::wstring(L"ambiguous short option: -") + letter);
          continue;
        }
        const bool last = j + 1 == arg.size();
        if (last && options_.at(found->second)->takes_value() && i + 1 < argc) {
          ++i;
          set_option_value(found->second, argv[i] ? argv[i] : L"");
        } else {
          set_option_flag(found->second);
        }
      }
      continue;
    }
    // A lone "-" was skipped above; any argument without a leading dash, even an empty one, is
    // kept in order.
    others_.push_back(arg);
  }

  // Because AddOption marks every option required, each option not given adds a "need option"
  // error here.
  for (const auto& [name, opt] : options_) {
    if (!opt->is_valid()) errors_.push_back(L"need option: --" + name);
  }
  return errors_.empty();
}

}  // namespace cmdline
