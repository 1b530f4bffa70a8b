/*
 * Holds a file open against writers and reads its contents only through a sealed copy made from
 * that handle. Open takes the file, then the copy. ReadAll and Md5 both stream the copy from
 * offset zero through ReadBlocks, so repeated reads see the same bytes.
 */
#include "common/system/held_file.h"

#include "base/hex_text.h"
#include "base/last_error.h"
#include "platform/files.h"
#include "platform/sealed_copy.h"
#include "platform/win_error.h"

namespace {

// Reads the copy from its start, block by block.
template <typename Take>
DWORD ReadBlocks(HANDLE copy, Take take) {
  if (copy == nullptr || copy == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  // Rewinds first, so each reader starts at byte 0 wherever an earlier read left the copy's file
  // pointer.
  if (!platform::SetFilePointerEx(copy, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return LastErrorOr(ERROR_READ_FAULT);
  std::string block(1 << 16, '\0');
  for (;;) {
    DWORD read = 0;
    if (!platform::ReadFile(copy, block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) {
      return LastErrorOr(ERROR_READ_FAULT);
    }
    // A zero-byte read marks the end of the copy; blocks are 64 KiB each.
    if (read == 0) return ERROR_SUCCESS;
    take(block.data(), read);
  }
}

}  // namespace

DWORD HeldFileCopy::Open(const std::wstring& path) {
  Reset();
  file_.reset(platform::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_) return LastErrorOr(ERROR_FILE_NOT_FOUND);
  copy_.reset(platform::CreateSealedCopy(file_.get()));
  if (!copy_) {
    const DWORD error = LastErrorOr(ERROR_READ_FAULT);
    // The file is closed when making the copy fails, so the object is left fully empty.
    file_.reset();
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD HeldFileCopy::ReadAll(std::string* bytes) const {
  bytes->clear();
  const DWORD error = ReadBlocks(copy_.get(), [bytes](const char* data, DWORD size) { bytes->append(data, size); });
  if (error != ERROR_SUCCESS) bytes->clear();
  return error;
}

std::string HeldFileCopy::Md5() const {
  MD5_CTX state;
  MD5Init(&state);
  const DWORD error =
      ReadBlocks(copy_.get(), [&state](const char* data, DWORD size) { MD5Update(&state, data, size); });
  if (error != ERROR_SUCCESS) return std::string();
  unsigned char digest[16];
  MD5Final(digest, &state);
  std::string hex = BytesToHexUpper(digest, sizeof(digest));
  // Lowers A to F in the upper-case hex; for example, "9E1A" becomes "9e1a".
  for (char& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return hex;
}
