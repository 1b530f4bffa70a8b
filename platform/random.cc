/*
 * Supplies random bytes from getrandom, with a machine setting that makes the generator fail
 * instead, and builds GUIDs from those bytes. CoCreateGuid draws 16 bytes, marks them as version
 * 4, and GuidToString prints the result in braces.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {

BOOL GenRandom(void* buffer, std::size_t size) {
  // The staged failure is checked before any bytes are drawn, so the buffer stays untouched.
  if (MachineSetting<bool>("random_fails", false)) {
    SetLastError(ERROR_INTERNAL_ERROR);
    return FALSE;
  }
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked for, so the loop goes on until the whole size is
  // filled, and it retries after an EINTR.
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(ERROR_INTERNAL_ERROR);
      return FALSE;
    }
    done += static_cast<std::size_t>(n);
  }
  return TRUE;
}

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  unsigned char b[16];
  if (!GenRandom(b, sizeof(b))) return E_FAIL;
  // Byte 6's high nibble becomes 4 (the version) and byte 8's top two bits become 10 (the
  // variant).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // Data1 to Data3 are built big-endian from the bytes, so the printed text keeps the order in
  // which the bytes were drawn.
  guid->Data1 = (DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3];
  guid->Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
  guid->Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = b[8 + i];
  return S_OK;
}

std::wstring GuidToString(const GUID& g) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return Utf8ToWide(buf);
}

}  // namespace platform
