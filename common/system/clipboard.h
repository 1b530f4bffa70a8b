// The clipboard's error type and a scope that closes the clipboard and frees
// a memory block it still owns.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/clipboard.h"

namespace base::clipboard {

class ClipboardException : public std::exception {
 public:
  ClipboardException(std::string message, std::int32_t error_code)
      : message_(std::move(message)), error_code_(error_code) {}
  const char* what() const noexcept override { return message_.c_str(); }
  std::int32_t error_code() const { return error_code_; }

 private:
  std::string message_;
  std::int32_t error_code_;
};

class ScopedClipboard {
 public:
  ScopedClipboard() = default;
  ~ScopedClipboard();
  ScopedClipboard(const ScopedClipboard&) = delete;
  ScopedClipboard& operator=(const ScopedClipboard&) = delete;

  bool opened = false;
  HGLOBAL memory = nullptr;  // freed at the end unless handed over (set to null)
};

}  // namespace base::clipboard
