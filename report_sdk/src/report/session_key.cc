/*
 * Makes the session key once per process: eight OS random bytes as 16 upper-case hex characters,
 * wrapped with the built-in public key; a wrap of any length other than 172 counts as failure.
 */
#include "report/session_key.h"

#include <mutex>

#include "base/hex_text.h"
#include "platform/random.h"
#include "report/packet_crypto.h"
#include "report/report_public_key.h"

std::optional<SessionKey> SessionKey::Generate() {
  unsigned char random[8];
  if (!platform::GenRandom(random, sizeof(random))) return std::nullopt;
  SessionKey k;
  k.key = BytesToHexUpper(random, sizeof(random));
  k.wrapped = RsaEncryptPublic(k.key, report::kReportPublicKeyPem);
  if (k.wrapped.size() != 172) return std::nullopt;
  return k;
}

std::optional<SessionKey> SessionKey::Get() {
  static std::mutex mutex;
  static std::optional<SessionKey> made;
  std::lock_guard<std::mutex> lock(mutex);
  // A failed Generate leaves made empty, so the next call tries again.
  if (!made) made = Generate();
  return made;
}
