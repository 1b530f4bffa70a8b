/*
 * Maps each Result value to its printable name.
 */
#include "downloader/result.h"

namespace rill {
namespace {

// The array is indexed by the numeric Result value, so its order must follow the enum exactly. It
// is sized by kResultCount, so any name left out would read as null.
constexpr const char* kResultNames[kResultCount] = {
    "SUCCESSED",
    "UNKNOWN_ERROR",
    "INVALID_URL",
    "INVALID_INDEX_FORMAT",
    "INVALID_TARGET_FILE_PATH",
    "INVALID_THREAD_NUM",
    "INVALID_HASH_POLICY",
    "INVALID_SLICE_POLICY",
    "INVALID_NETWORK_CONN_TIMEOUT",
    "INVALID_NETWORK_READ_TIMEOUT",
    "INVALID_FETCH_FILE_INFO_RETRY_TIMES",
    "ALREADY_DOWNLOADING",
    "CANCELED",
    "RENAME_TMP_FILE_FAILED",
    "OPEN_INDEX_FILE_FAILED",
    "TMP_FILE_EXPIRED",
    "INIT_CURL_FAILED",
    "INIT_CURL_MULTI_FAILED",
    "SET_CURL_OPTION_FAILED",
    "ADD_CURL_HANDLE_FAILED",
    "CREATE_TARGET_FILE_FAILED",
    "CREATE_TMP_FILE_FAILED",
    "OPEN_TMP_FILE_FAILED",
    "URL_DIFFERENT",
    "TMP_FILE_SIZE_ERROR",
    "TMP_FILE_CANNOT_RW",
    "FLUSH_TMP_FILE_FAILED",
    "UPDATE_INDEX_FILE_FAILED",
    "SLICE_DOWNLOAD_FAILED",
    "HASH_VERIFY_NOT_PASS",
    "CALCULATE_HASH_FAILED",
    "FETCH_FILE_INFO_FAILED",
    "REDIRECT_URL_DIFFERENT",
    "NOT_CLEARLY_RESULT",
};

}  // namespace

const char* GetResultString(Result result) {
  int i = static_cast<int>(result);
  // Any value outside 0 to kResultCount-1, for example a cast from a bad integer, gets a fixed
  // fallback name instead of reading past the array.
  if (i < 0 || i >= kResultCount) return "UNKNOWN_RESULT";
  return kResultNames[i];
}

}  // namespace rill
