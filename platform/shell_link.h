// Shell links: the shell link object (CLSID_ShellLink) with IShellLinkW and
// IPersistFile, made by CoCreateInstance on a thread with COM.
//
// A link file is a small UTF-8 JSON text of the layer's own format that a
// test and a person can read:
//
//   {
//     "arguments": "--from=\"2\"",
//     "description": "",
//     "icon_index": 0,
//     "icon_location": "C:\\App\\app.ico",
//     "shell_link": 1,
//     "target": "C:\\App\\App.exe",
//     "working_directory": ""
//   }
//
// "shell_link": 1 marks the format; every other key is a text except the
// icon index. Load reads such a file through the layer's file calls; any
// other file (a real Windows link, text, a JSON without the mark, a file
// over 64 KiB) fails with E_FAIL and leaves the object as it was, a missing
// one with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND).
// Save writes the file through the layer (replacing one there); its errors
// are HRESULT_FROM_WIN32 of the file call's code.
#pragma once

#include "platform/com.h"
#include "platform/files.h"

extern const GUID CLSID_ShellLink;   // {00021401-0000-0000-C000-000000000046}
extern const GUID IID_IShellLinkW;   // {000214F9-0000-0000-C000-000000000046}
extern const GUID IID_IPersistFile;  // {0000010B-0000-0000-C000-000000000046}

// GetPath flags (the path is kept as given, so they change nothing).
constexpr DWORD SLGP_SHORTPATH = 0x1;
constexpr DWORD SLGP_UNCPRIORITY = 0x2;
constexpr DWORD SLGP_RAWPATH = 0x4;

constexpr DWORD STGM_READ = 0x00000000;

// Texts are copied into the caller's buffer of `size` characters, cut to fit
// with the terminator (E_INVALIDARG for a null buffer or a size below 1);
// Set calls with a null text fail with E_INVALIDARG.
class IShellLinkW : public IUnknown {
 public:
  // S_FALSE with an empty text when the link has no target. `data`, when
  // given, gets the target's file name and, when it exists, its attributes
  // and size.
  virtual HRESULT GetPath(wchar_t* file, int size, WIN32_FIND_DATAW* data, DWORD flags) = 0;
  virtual HRESULT SetPath(const wchar_t* file) = 0;
  virtual HRESULT GetArguments(wchar_t* arguments, int size) = 0;
  virtual HRESULT SetArguments(const wchar_t* arguments) = 0;
  virtual HRESULT GetDescription(wchar_t* description, int size) = 0;
  virtual HRESULT SetDescription(const wchar_t* description) = 0;
  virtual HRESULT GetWorkingDirectory(wchar_t* folder, int size) = 0;
  virtual HRESULT SetWorkingDirectory(const wchar_t* folder) = 0;
  virtual HRESULT GetIconLocation(wchar_t* icon_path, int size, int* index) = 0;
  virtual HRESULT SetIconLocation(const wchar_t* icon_path, int index) = 0;
};

class IPersistFile : public IUnknown {
 public:
  // S_OK when the link changed since it was loaded or saved, else S_FALSE.
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(const wchar_t* file_name, DWORD mode) = 0;
  // A null name saves to the file last loaded or remembered (E_INVALIDARG
  // when there is none); `remember` makes the name the current file.
  virtual HRESULT Save(const wchar_t* file_name, BOOL remember) = 0;
};

namespace platform {
// Used by CoCreateInstance.
HRESULT CreateShellLinkObject(const GUID& iid, void** object);
}  // namespace platform
