// Resources embedded in a program's file at build time, found by type and
// name as Windows finds them.
//
// The build embeds files into an executable (veltris_add_resources in
// cmake/functions.cmake); code generated for that executable registers them
// at static-initialisation time with RegisterResources. A type or a name is
// either a number (MAKEINTRESOURCEW, "#123" as text means the number 123) or
// a text, compared case-insensitively.
//
// A module handle is the load address of an ELF object (what dladdr reports
// as dli_fbase); a null module means the program's executable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

using HRSRC = void*;
using HGLOBAL = void*;

inline const wchar_t* MAKEINTRESOURCEW(WORD id) {
  return reinterpret_cast<const wchar_t*>(static_cast<std::uintptr_t>(id));
}
inline bool IS_INTRESOURCE(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) >> 16) == 0; }

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_HTML MAKEINTRESOURCEW(23)
#define RT_MANIFEST MAKEINTRESOURCEW(24)

namespace platform {

// FindResourceW: the resource of `type` named `name` in `module` (null: the
// program). Fails with null and ERROR_RESOURCE_DATA_NOT_FOUND when the
// module holds no resources, ERROR_RESOURCE_TYPE_NOT_FOUND when it holds none
// of the type, ERROR_RESOURCE_NAME_NOT_FOUND when none of the type has the
// name.
HRSRC FindResourceW(HMODULE module, const wchar_t* name, const wchar_t* type);

// LoadResource / LockResource: the resource's bytes, which stay valid for the
// life of the process (the bytes are followed by one zero byte that is not
// part of the resource). LoadResource fails with ERROR_INVALID_HANDLE on a
// handle FindResourceW did not give.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void* LockResource(HGLOBAL loaded);
// FreeResource does nothing, as on Windows; returns FALSE.
BOOL FreeResource(HGLOBAL loaded);

// SizeofResource: the size in bytes; 0 with ERROR_INVALID_HANDLE on a handle
// FindResourceW did not give.
DWORD SizeofResource(HMODULE module, HRSRC resource);

// One embedded resource, as the generated code describes it: a text type or
// name is given as UTF-8 text, a numeric one as a null text and its number.
struct EmbeddedResource {
  const char* type_text;
  WORD type_id;
  const char* name_text;
  WORD name_id;
  const unsigned char* data;
  std::size_t size;
};

// Registers resources for the module that holds their bytes. Called by the
// generated code of an executable before main; the table must stay alive for
// the life of the process. A type and name registered twice keeps the first.
void RegisterResources(const EmbeddedResource* table, std::size_t count);

// The module handle of the ELF object that holds `address`, or null.
HMODULE ModuleOfAddress(const void* address);

}  // namespace platform
