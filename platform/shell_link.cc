/*
 * Implements the shell link object over a JSON file. ShellLink keeps the link's fields in a
 * LinkData and answers IShellLinkW by copying texts in and out of it, marking itself dirty on
 * every accepted set. Asking it for IPersistFile makes a separate PersistFile that holds a
 * reference to the link and forwards IsDirty, Load and Save to it. Load reads the file and Parse
 * checks and decodes it, and only a full success replaces the fields. Save writes Dump's text and
 * may record the file it used.
 */
#include "platform/shell_link.h"

#include <cwchar>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/handles.h"
#include "platform/text.h"
#include "platform/win_error.h"

const GUID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace platform {
namespace {

// The key whose integer value must equal kFormatVersion for Parse to accept a file.
constexpr const char* kMark = "shell_link";
constexpr int kFormatVersion = 1;
// Load reads only files of 1 to this many bytes. An empty or larger file leaves the text empty,
// which Parse rejects, so Load ends in E_FAIL.
constexpr DWORD kMaxLinkFile = 64 * 1024;

struct LinkData {
  std::wstring target;
  std::wstring arguments;
  std::wstring description;
  std::wstring working_directory;
  std::wstring icon_location;
  int icon_index = 0;
};

HRESULT CopyOut(const std::wstring& text, wchar_t* buffer, int size) {
  if (buffer == nullptr || size < 1) return E_INVALIDARG;
  // Copies at most size - 1 characters and always terminates. "abcdef" into a buffer of 4 gives
  // "abc" and still returns S_OK, so a cut text is not reported.
  std::size_t n = text.size() < static_cast<std::size_t>(size - 1) ? text.size() : static_cast<std::size_t>(size - 1);
  std::wmemcpy(buffer, text.data(), n);
  buffer[n] = L'\0';
  return S_OK;
}

HRESULT LastErrorResult() {
  DWORD e = GetLastError();
  // HRESULT_FROM_WIN32(0) would be S_OK, so a failure that left no last error is reported as
  // ERROR_INVALID_FUNCTION instead.
  return HRESULT_FROM_WIN32(e != 0 ? e : ERROR_INVALID_FUNCTION);
}

std::string Dump(const LinkData& d) {
  nlohmann::json j = {{kMark, kFormatVersion},
                      {"target", WideToUtf8(d.target)},
                      {"arguments", WideToUtf8(d.arguments)},
                      {"description", WideToUtf8(d.description)},
                      {"working_directory", WideToUtf8(d.working_directory)},
                      {"icon_location", WideToUtf8(d.icon_location)},
                      {"icon_index", d.icon_index}};
  // nlohmann::json keeps object keys sorted, so the file lists them alphabetically with two-space
  // indentation.
  return j.dump(2) + "\n";
}

// The link of a file's text, or nothing when the text is not a link file.
std::optional<LinkData> Parse(const std::string& text) {
  // Parsing runs without exceptions: bad JSON yields a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto mark = j.find(kMark);
  if (mark == j.end() || !mark->is_number_integer() || mark->get<int>() != kFormatVersion) return std::nullopt;
  LinkData d;
  for (auto& [key, field] : {std::pair<const char*, std::wstring*>{"target", &d.target},
                             {"arguments", &d.arguments},
                             {"description", &d.description},
                             {"working_directory", &d.working_directory},
                             {"icon_location", &d.icon_location}}) {
    auto it = j.find(key);
    // A missing text key leaves that field empty, but a present key of the wrong type rejects the
    // whole file; icon_index below follows the same rule and defaults to 0.
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = Utf8ToWide(it->get<std::string>());
  }
  if (auto it = j.find("icon_index"); it != j.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    d.icon_index = it->get<int>();
  }
  return d;
}

class ShellLink final : public RefCounted<IShellLinkW> {
 public:
  HRESULT QueryInterface(const GUID& iid, void** object) override;

  HRESULT GetPath(wchar_t* file, int size, WIN32_FIND_DATAW* data, DWORD /*flags*/) override {
    HRESULT hr = CopyOut(link_.target, file, size);
    if (FAILED(hr)) return hr;
    if (data != nullptr) {
      *data = WIN32_FIND_DATAW();
      // The file name is the part after the last '\' or '/', or the whole target when there is
      // neither. Attributes, times and size are filled only when the target exists, and the rest
      // of data stays zeroed.
      std::size_t slash = link_.target.find_last_of(L"\\/");
      std::wstring name = slash == std::wstring::npos ? link_.target : link_.target.substr(slash + 1);
      CopyOut(name, data->cFileName, MAX_PATH);
      WIN32_FILE_ATTRIBUTE_DATA attributes;
      if (!link_.target.empty() &&
          GetFileAttributesExW(link_.target.c_str(), GetFileExInfoStandard, &attributes)) {
        data->dwFileAttributes = attributes.dwFileAttributes;
        data->ftCreationTime = attributes.ftCreationTime;
        data->ftLastAccessTime = attributes.ftLastAccessTime;
        data->ftLastWriteTime = attributes.ftLastWriteTime;
        data->nFileSizeHigh = attributes.nFileSizeHigh;
        data->nFileSizeLow = attributes.nFileSizeLow;
      }
    }
    return link_.target.empty() ? S_FALSE : S_OK;
  }
  HRESULT SetPath(const wchar_t* file) override { return Set(&link_.target, file); }
  HRESULT GetArguments(wchar_t* arguments, int size) override { return CopyOut(link_.arguments, arguments, size); }
  HRESULT SetArguments(const wchar_t* arguments) override { return Set(&link_.arguments, arguments); }
  HRESULT GetDescription(wchar_t* description, int size) override {
    return CopyOut(link_.description, description, size);
  }
  HRESULT SetDescription(const wchar_t* description) override { return Set(&link_.description, description); }
  HRESULT GetWorkingDirectory(wchar_t* folder, int size) override {
    return CopyOut(link_.working_directory, folder, size);
  }
  HRESULT SetWorkingDirectory(const wchar_t* folder) override { return Set(&link_.working_directory, folder); }
  HRESULT GetIconLocation(wchar_t* icon_path, int size, int* index) override {
    // The index is checked before anything is copied, so a null index leaves the buffer untouched.
    if (index == nullptr) return E_INVALIDARG;
    HRESULT hr = CopyOut(link_.icon_location, icon_path, size);
    if (SUCCEEDED(hr)) *index = link_.icon_index;
    return hr;
  }
  HRESULT SetIconLocation(const wchar_t* icon_path, int index) override {
    HRESULT hr = Set(&link_.icon_location, icon_path);
    // The index is stored only when the path was accepted, so a null path changes neither.
    if (SUCCEEDED(hr)) link_.icon_index = index;
    return hr;
  }

  // What IPersistFile does on this link.
  HRESULT IsDirty() const { return dirty_ ? S_OK : S_FALSE; }
  HRESULT Load(const wchar_t* file_name);
  HRESULT Save(const wchar_t* file_name, BOOL remember);

 private:
  HRESULT Set(std::wstring* field, const wchar_t* text) {
    // A null text leaves both the field and the dirty flag unchanged; any accepted text, even an
    // equal one, marks the link dirty.
    if (text == nullptr) return E_INVALIDARG;
    *field = text;
    dirty_ = true;
    return S_OK;
  }

  LinkData link_;
  // The file Save falls back to when given no name; it is set by Load and by a Save that
  // remembers.
  std::wstring current_file_;
  bool dirty_ = false;
};

// The link's IPersistFile: a second face of the same link, keeping it alive.
class PersistFile final : public RefCounted<IPersistFile> {
 public:
  // The AddRef here and the Release in the destructor keep the link alive as long as this face
  // lives; copying is disabled so the pair stays balanced.
  explicit PersistFile(ShellLink* link) : link_(link) { link_->AddRef(); }
  ~PersistFile() override { link_->Release(); }
  PersistFile(const PersistFile&) = delete;
  PersistFile& operator=(const PersistFile&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IPersistFile) {
      AddRef();
      *object = static_cast<IPersistFile*>(this);
      return S_OK;
    }
    // Any other interface is the link's answer, so asking this face for IShellLinkW returns the
    // link itself.
    return link_->QueryInterface(iid, object);
  }
  HRESULT IsDirty() override { return link_->IsDirty(); }
  HRESULT Load(const wchar_t* file_name, DWORD /*mode*/) override { return link_->Load(file_name); }
  HRESULT Save(const wchar_t* file_name, BOOL remember) override { return link_->Save(file_name, remember); }

 private:
  ShellLink* link_;
};

HRESULT ShellLink::QueryInterface(const GUID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IShellLinkW) {
    AddRef();
    *object = static_cast<IShellLinkW*>(this);
    return S_OK;
  }
  // Each request creates a new PersistFile, so two requests give two different objects over the
  // same link.
  if (iid == IID_IPersistFile) {
    *object = static_cast<IPersistFile*>(new PersistFile(this));
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT ShellLink::Load(const wchar_t* file_name) {
  if (file_name == nullptr) return E_INVALIDARG;
  HANDLE h = CreateFileW(file_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrorResult();
  std::string text;
  LARGE_INTEGER size;
  bool ok = GetFileSizeEx(h, &size) != FALSE;
  // The size is read first so the whole file comes in one ReadFile; a shorter read is trimmed to
  // the bytes actually got.
  if (ok && size.QuadPart > 0 && size.QuadPart <= kMaxLinkFile) {
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    ok = ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &got) != FALSE;
    text.resize(got);
  }
  HRESULT read_error = ok ? S_OK : LastErrorResult();
  // The handle is closed before parsing, so no exit after this leaves it open; the link changes
  // only after Parse succeeds.
  CloseHandle(h);
  if (FAILED(read_error)) return read_error;
  auto parsed = Parse(text);
  if (!parsed) return E_FAIL;
  link_ = std::move(*parsed);
  current_file_ = file_name;
  dirty_ = false;
  return S_OK;
}

HRESULT ShellLink::Save(const wchar_t* file_name, BOOL remember) {
  std::wstring path = file_name != nullptr ? std::wstring(file_name) : current_file_;
  if (path.empty()) return E_INVALIDARG;
  const std::string text = Dump(link_);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrorResult();
  DWORD put = 0;
  bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put) != FALSE;
  HRESULT hr = ok ? S_OK : LastErrorResult();
  // A failing close counts only when the write itself succeeded, so the first error is the one
  // returned.
  if (!CloseHandle(h) && ok) hr = LastErrorResult();
  if (FAILED(hr)) {
    DeleteFileW(path.c_str());  // no half-written link stays behind
    return hr;
  }
  // An explicit name with remember FALSE writes a copy: the current file and the dirty flag stay
  // as they were.
  if (file_name == nullptr || remember) {
    current_file_ = path;
    dirty_ = false;
  }
  return S_OK;
}

}  // namespace

HRESULT CreateShellLinkObject(const GUID& iid, void** object) {
  auto* link = new ShellLink();
  // A successful query leaves one more reference on the link, either its own AddRef or the
  // PersistFile's. Releasing the creation reference then leaves the one the caller's pointer
  // stands for, and after a failed query it drops the object.
  HRESULT hr = link->QueryInterface(iid, object);
  link->Release();
  return hr;
}

}  // namespace platform
