// Cryptographic random bytes from the OS generator, and GUIDs made from them.
// The machine can make the generator fail ("random_fails": true in
// machine.json) to stage that path.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win_types.h"

struct GUID {
  DWORD Data1 = 0;
  WORD Data2 = 0;
  WORD Data3 = 0;
  BYTE Data4[8] = {};
};

namespace platform {

// Fills the buffer; FALSE (last error ERROR_INTERNAL_ERROR) when the
// generator fails.
BOOL GenRandom(void* buffer, std::size_t size);

// A version-4 GUID; E_FAIL when the generator fails.
HRESULT CoCreateGuid(GUID* guid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as StringFromGUID2.
std::wstring GuidToString(const GUID& guid);

}  // namespace platform
