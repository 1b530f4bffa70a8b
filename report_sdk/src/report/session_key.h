// The process's session key: 16 upper-case hexadecimal characters from the
// OS random generator, used as AES-128 key and IV, and their RSA-wrapped
// Base64 form (172 characters) for the report service. There is no built-in
// fallback key: while no key can be made, Get returns nothing and packing
// fails (the event stays stored and is packed again later).
#pragma once

#include <optional>
#include <string>

class SessionKey {
 public:
  std::string key;      // 16 characters
  std::string wrapped;  // 172 Base64 characters

  // The key of this process, made on the first call that succeeds.
  static std::optional<SessionKey> Get();
  // A fresh key wrapped with the built-in public key; nothing on failure.
  static std::optional<SessionKey> Generate();
};
