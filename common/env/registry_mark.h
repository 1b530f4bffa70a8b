// A one-time flag kept in the registry: the REG_QWORD of its name under
// HKCU <product key>\Mark.
#pragma once

#include <string>

class RegistryMark {
 public:
  explicit RegistryMark(const std::wstring& name);

  // True when the value exists as a REG_QWORD other than 0.
  bool IsSet() const;
  // Writes 1; the write's success.
  bool Set() const;

  const std::wstring& name() const { return name_; }
  const std::wstring& key() const { return key_; }

 private:
  std::wstring name_;
  std::wstring key_;
};
