/*
 * Answers Windows version queries from a record that RecordOf decides, never from a resource read
 * out of the file: the running program's file, or the image path of a program started from a
 * sealed copy, has the build's version; another file has the version machine.json stages for it;
 * all others have none. Serialize lays the record out as one flat block of header, string entries
 * and texts, and VerQueryValueW returns pointers into the block the caller holds. The size call
 * and the info call each build the record and block again from the same inputs, so the size
 * reported matches the block written for the same file and staging.
 */
#include "platform/file_version.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/sealed_files.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// VerQueryValueW accepts only a block that starts with this value.
constexpr DWORD kBlockMagic = 0x56465631;  // "VFV1"
constexpr WORD kLanguage = 0x0409;
constexpr WORD kCodePage = 1200;

// What a file's version resource says.
struct VersionRecord {
  // RecordOf sets file and product to the same version on every path.
  FileVersion file;
  FileVersion product;
  // Key and value pairs that StringFileInfo queries look up.
  std::vector<std::pair<std::wstring, std::wstring>> strings;
};

// The block GetFileVersionInfoW writes: this header, then `string_count`
// entries, then the texts (NUL-terminated wchar_t). Offsets count from the
// start of the block.
struct BlockHeader {
  DWORD magic;
  // Bytes in the whole block, texts included.
  DWORD size;
  VS_FIXEDFILEINFO fixed;
  WORD language;
  WORD code_page;
  DWORD string_count;
};
// Where one key and its value lie in the block.
struct StringEntry {
  DWORD key_offset;
  DWORD value_offset;
  DWORD value_chars;  // with the terminator
};

FileVersion ParseVersion(std::string_view text) {
  WORD parts[4] = {0, 0, 0, 0};
  int i = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c == '.') {
      if (i < 4) parts[i] = static_cast<WORD>(value);
      ++i;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 0xFFFF) value = 0xFFFF;
    }
  }
  if (i < 4) parts[i] = static_cast<WORD>(value);
  return FileVersion{parts[0], parts[1], parts[2], parts[3]};
}

DWORD High(const FileVersion& v) { return (static_cast<DWORD>(v.major) << 16) | v.minor; }
DWORD Low(const FileVersion& v) { return (static_cast<DWORD>(v.build) << 16) | v.revision; }

// Device and inode are compared, so any path or hard link to the running executable counts.
bool IsRunningProgram(const struct stat& st) {
  struct stat self {};
  return ::stat("/proc/self/exe", &self) == 0 && self.st_dev == st.st_dev && self.st_ino == st.st_ino;
}

// Whether this program was started from a sealed copy (sealed_copy.h): its
// executable is the memory file, and its own file is the one at its image
// path, the file the copy was made from.
bool RunsFromSealedCopy() {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // rfind from position 0 tests for a prefix.
  return !ec && exe.rfind(std::string("/memfd:") + kSealedCopyName, 0) == 0;
}

// Whether `filename` is the image path of a program started from a sealed
// copy. Such a program answers for that file as the file it was copied
// from, as a running program answers for its own file on Windows, where
// that file can be neither replaced nor deleted while it runs.
bool IsSealedProgramsOwnFile(std::wstring_view filename) {
  if (!RunsFromSealedCopy()) return false;
  auto asked = ParseWindowsPath(filename);
  auto own = ParseWindowsPath(OwnImagePath());
  // Paths are compared in their parsed, upper-cased form, so case and spelling differences do not
  // matter.
  return asked && own && ToUpperWide(asked->ToString()) == ToUpperWide(own->ToString());
}

// The version machine.json stages for another file ("file_versions": Windows
// path to version text), compared by the path's parsed form.
std::optional<std::string> StagedVersion(std::wstring_view filename) {
  auto config = MachineConfig();
  const nlohmann::json* staged = MachineValue(*config, "file_versions");
  // No staging, or staging that is not an object, means no file has a staged version.
  if (staged == nullptr || !staged->is_object()) return std::nullopt;
  auto wanted = ParseWindowsPath(filename);
  if (!wanted) return std::nullopt;
  const std::wstring key = ToUpperWide(wanted->ToString());
  for (const auto& [path, version] : staged->items()) {
    auto listed = ParseWindowsPath(Utf8ToWide(path));
    // Keys that do not parse and values that are not strings are skipped; the first key that names
    // the same path wins.
    if (listed && version.is_string() && ToUpperWide(listed->ToString()) == key) return version.get<std::string>();
  }
  return std::nullopt;
}

// The version record of the file behind a Windows path: the program's own
// file has the build's version; another file the version machine.json stages
// for it; every other file has none.
std::optional<VersionRecord> RecordOf(const wchar_t* filename, DWORD* error) {
  if (filename == nullptr || *filename == L'\0') {
    *error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  VersionRecord r;
  std::wstring text;
  // Answered before the path is looked at on the host.
  if (IsSealedProgramsOwnFile(filename)) {
    r.file = r.product = GetOwnFileVersion();
    text = Utf8ToWide(r.file.ToString());
    r.strings = {{L"FileVersion", text}, {L"ProductVersion", text}};
    return r;
  }
  auto host = HostPath(std::wstring_view(filename), error);
  if (!host) {
    // A failed lookup that set no error counts as a missing path.
    if (*error == ERROR_SUCCESS) *error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) {
    struct stat parent {};
    // A missing file whose parent is a folder is ERROR_FILE_NOT_FOUND; otherwise the path itself
    // is missing.
    bool folder = ::stat(host->parent_path().c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
    *error = folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  // Folders and other non-regular entries have no version.
  if (!S_ISREG(st.st_mode)) {
    *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return std::nullopt;
  }
  // Checked before staging, so a version staged for the running program's own file is ignored.
  if (IsRunningProgram(st)) {
    r.file = r.product = GetOwnFileVersion();
    text = Utf8ToWide(r.file.ToString());
  } else if (auto staged = StagedVersion(filename)) {
    r.file = r.product = ParseVersion(*staged);
    text = Utf8ToWide(*staged);
  } else {
    *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return std::nullopt;
  }
  r.strings = {{L"FileVersion", text}, {L"ProductVersion", text}};
  return r;
}

std::vector<unsigned char> Serialize(const VersionRecord& r) {
  std::size_t strings_at = sizeof(BlockHeader) + r.strings.size() * sizeof(StringEntry);
  std::size_t size = strings_at;
  for (const auto& [k, v] : r.strings) size += (k.size() + 1 + v.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> block(size, 0);

  BlockHeader h{};
  h.magic = kBlockMagic;
  h.size = static_cast<DWORD>(size);
  // Signature, both versions, every flag bit valid but none set, a Win32 application, and no date.
  h.fixed = VS_FIXEDFILEINFO{VS_FFI_SIGNATURE, VS_FFI_STRUCVERSION, High(r.file), Low(r.file),
                             High(r.product), Low(r.product), VS_FFI_FILEFLAGSMASK, 0,
                             VOS_NT_WINDOWS32, VFT_APP, 0, 0, 0};
  h.language = kLanguage;
  h.code_page = kCodePage;
  h.string_count = static_cast<DWORD>(r.strings.size());
  std::memcpy(block.data(), &h, sizeof(h));

  std::size_t at = strings_at;
  // Copies a text with its terminator to `at` and returns its offset from the block start.
  auto put = [&](const std::wstring& s) {
    DWORD offset = static_cast<DWORD>(at);
    std::memcpy(block.data() + at, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    at += (s.size() + 1) * sizeof(wchar_t);
    return offset;
  };
  for (std::size_t i = 0; i < r.strings.size(); ++i) {
    StringEntry e{};
    e.key_offset = put(r.strings[i].first);
    e.value_offset = put(r.strings[i].second);
    // Counts the terminator; VerQueryValueW returns this as the value's length.
    e.value_chars = static_cast<DWORD>(r.strings[i].second.size() + 1);
    std::memcpy(block.data() + sizeof(BlockHeader) + i * sizeof(StringEntry), &e, sizeof(e));
  }
  return block;
}

// Splits on backslashes and drops empty parts, so "\" gives none.
std::vector<std::wstring_view> Components(std::wstring_view path) {
  std::vector<std::wstring_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L'\\', start);
    if (end == std::wstring_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string FileVersion::ToString() const { return fmt::format("{}.{}.{}.{}", major, minor, build, revision); }

// The build's version text goes through the same parsing as staged text.
FileVersion GetOwnFileVersion() { return ParseVersion(PLATFORM_FILE_VERSION); }

// The block is built in full just to measure it; `handle` is always 0.
DWORD GetFileVersionInfoSizeW(const wchar_t* filename, DWORD* handle) {
  if (handle != nullptr) *handle = 0;
  DWORD error = ERROR_SUCCESS;
  auto record = RecordOf(filename, &error);
  if (!record) {
    SetLastError(error);
    return 0;
  }
  return static_cast<DWORD>(Serialize(*record).size());
}

BOOL GetFileVersionInfoW(const wchar_t* filename, DWORD, DWORD len, void* data) {
  DWORD error = ERROR_SUCCESS;
  auto record = RecordOf(filename, &error);
  if (!record) {
    SetLastError(error);
    return FALSE;
  }
  auto block = Serialize(*record);
  // Nothing is written when the buffer is missing or smaller than the block.
  if (data == nullptr || len < block.size()) {
    SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(data, block.data(), block.size());
  return TRUE;
}

BOOL VerQueryValueW(const void* block, const wchar_t* sub_block, void** buffer, UINT* len) {
  if (block == nullptr || sub_block == nullptr || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* base = static_cast<const unsigned char*>(block);
  BlockHeader h;
  // Copying the header out means the caller's block needs no alignment for this read.
  std::memcpy(&h, base, sizeof(h));
  if (h.magic != kBlockMagic) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  auto answer = [&](const void* p, UINT n) {
    *buffer = const_cast<void*>(p);
    if (len != nullptr) *len = n;
    return TRUE;
  };
  auto parts = Components(sub_block);
  // A root query such as "\" returns the fixed file info.
  if (parts.empty()) {
    return answer(base + offsetof(BlockHeader, fixed), sizeof(VS_FIXEDFILEINFO));
  }
  if (parts.size() == 2 && EqualsNoCase(parts[0], L"VarFileInfo") && EqualsNoCase(parts[1], L"Translation")) {
    // Language and code page sit side by side in the header, so one pointer covers both words.
    return answer(base + offsetof(BlockHeader, language), 2 * sizeof(WORD));
  }
  if (parts.size() == 3 && EqualsNoCase(parts[0], L"StringFileInfo")) {
    // 0x0409 and 1200 format as "040904b0", the only language key that matches.
    std::wstring lang = Utf8ToWide(fmt::format("{:04x}{:04x}", h.language, h.code_page));
    if (EqualsNoCase(parts[1], lang)) {
      for (DWORD i = 0; i < h.string_count; ++i) {
        StringEntry e;
        std::memcpy(&e, base + sizeof(BlockHeader) + i * sizeof(StringEntry), sizeof(e));
        auto* key = reinterpret_cast<const wchar_t*>(base + e.key_offset);
        // Keys are compared without case; the answer is the value's offset in the caller's block
        // and its length in characters.
        if (EqualsNoCase(parts[2], key)) return answer(base + e.value_offset, e.value_chars);
      }
    }
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}

}  // namespace platform
