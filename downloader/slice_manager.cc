/*
 * Keeps one run's slice table, its pre-sized temporary file and the index file that lets a later
 * run resume. A run either reloads the table with loadIndex, which checks the index against the
 * server's size, MD5, URLs and the temporary file before building any slice, or plans a fresh
 * table with planSlices, which creates the temporary file. While transfers run, flushCaches and
 * writeIndex save progress. finish stops every slice, writes the index, optionally checks bytes
 * and hash, then moves the temporary file onto the target and deletes the index. The MD5 comes
 * from a WrittenMd5 follower when one was started, else from a pass over the file, and is kept
 * once made.
 */
#include "downloader/slice_manager.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/json_numbers.h"
#include "downloader/file_hash.h"
#include "downloader/file_utils.h"
#include "downloader/output_verbose.h"
#include "platform/win_error.h"

namespace rill {
namespace {

// Wall-clock seconds; the index's update_time is stamped and aged with this, so
// tmp_file_expiry_seconds is measured in real seconds between runs.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Why an index's slice table cannot describe this file; empty when it can.
std::string SliceTableProblem(const nlohmann::json& slices, std::int64_t file_size) {
  if (!slices.is_array() || slices.empty()) return "no slices";
  if (file_size <= 0) return "file size unknown";
  // Yields the member only when it is present and a JSON integer, so a float or string begin, end
  // or capacity counts as missing.
  auto field = [](const nlohmann::json& s, const char* key) -> const nlohmann::json* {
    auto it = s.find(key);
    if (it == s.end() || !it->is_number_integer()) return nullptr;
    return &*it;
  };
  // Offset the next slice must begin at; slices must be listed in order with no gap or overlap.
  std::int64_t next = 0;
  for (const auto& s : slices) {
    if (!s.is_object()) return "slice is not an object";
    const nlohmann::json* b = field(s, "begin");
    const nlohmann::json* e = field(s, "end");
    const nlohmann::json* c = field(s, "capacity");
    if (b == nullptr || e == nullptr || c == nullptr || !s.contains("index") || !s["index"].is_number()) {
      return "slice fields missing";
    }
    // The index is kept as an int32; one that no 64-bit integer holds
    // throws, one beyond an int32 is refused.
    const std::int64_t index = json_fields::WholeInt64(s["index"], "index");
    if (index < INT32_MIN || index > INT32_MAX) return "bad slice index";
    std::int64_t begin = b->get<std::int64_t>();
    std::int64_t end = e->get<std::int64_t>();
    std::int64_t capacity = c->get<std::int64_t>();
    // For a 20-byte file, slices [0..9] and [10..19] move next from 0 to 10 to 20, which then
    // matches file_size.
    if (begin != next) return "slices not contiguous";
    if (end == -1) {
      // One open-ended slice covering the file.
      if (slices.size() != 1 || capacity < 0 || capacity > file_size) return "bad open-ended slice";
      // Returns at once, so the final coverage check never applies to the open-ended case.
      return std::string();
    }
    // The last valid end is file_size - 1; for a 20-byte file an end of 20 is refused.
    if (end < begin || end >= file_size) return "slice outside the file";
    // Capacity is the count of stored bytes, so for begin 10 and end 19 it may be 0 through 10.
    if (capacity < 0 || capacity > end - begin + 1) return "bad slice capacity";
    next = end + 1;
  }
  // Refuses a table whose last slice stops short of the file's last byte.
  if (next != file_size) return "slices do not cover the file";
  return std::string();
}

}  // namespace

// Sizes must match first; casting to unsigned char keeps std::tolower defined for bytes above 127.
bool EqualsAsciiNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Splits only at the last backslash: "C:\dl\a.zip" gives "C:\dl\" plus "a.zip.rillindex"; a path
// without one just gets the suffix.
std::string IndexFilePathOf(const std::string& target) {
  auto pos = target.rfind('\\');
  if (pos == std::string::npos) return target + ".rillindex";
  std::string dir = target.substr(0, pos);
  std::string name = target.substr(pos + 1);
  // The separator dropped by the split is put back when the directory part does not already end in
  // one.
  if (dir.empty() || dir.back() != '\\') dir.push_back('\\');
  return dir + name + ".rillindex";
}

std::string TmpFilePathOf(const std::string& target) { return target + ".rill"; }

SliceManager::SliceManager(Options* options, std::string redirect_url, std::shared_ptr<CachePool> cache_pool)
    : redirect_url_(std::move(redirect_url)), options_(options), cache_pool_(std::move(cache_pool)) {
  // Without a pool the manager makes one of disk_cache_bytes (0 without options), so slices always
  // have a pool to borrow from.
  if (!cache_pool_) cache_pool_ = std::make_shared<CachePool>(options != nullptr ? options->disk_cache_bytes : 0);
  // With no target path the index path stays empty, and writeIndex then returns false.
  if (options_ != nullptr && !options_->target_file_path.empty()) {
    index_file_path_ = IndexFilePathOf(options_->target_file_path);
  }
}

SliceManager::~SliceManager() = default;

void SliceManager::clear() {
  written_md5_.reset();  // its thread reads the slices
  slices_.clear();  // each slice gives its cache back
  // Drops only this manager's reference; another holder of targetFile() keeps the file open.
  target_file_.reset();
  cache_pool_.reset();
}

// Every refusal returns before slices_ or target_file_ change, so the caller can fall back to a
// fresh plan.
Result SliceManager::loadIndex(std::int64_t file_size, const std::string& content_md5) {
  const VerboseCallback& verbose = options_->verbose_callback;
  std::string text;
  {
    ScopedHandle index = OpenUtf8File(index_file_path_, "rb");
    if (!index || !ReadToEnd(index.get(), text)) return Result::OPEN_INDEX_FILE_FAILED;
  }
  // The first kIndexHeaderSize bytes must equal kIndexHeader exactly.
  if (text.size() < kIndexHeaderSize || std::memcmp(text.data(), kIndexHeader, kIndexHeaderSize) != 0) {
    return Result::INVALID_INDEX_FORMAT;
  }
  std::string body = text.substr(kIndexHeaderSize);
  // The JSON ends at the first NUL byte, so zero bytes after it are ignored.
  if (auto zero = body.find('\0'); zero != std::string::npos) body.resize(zero);

  std::shared_ptr<TargetFile> tmp;
  nlohmann::json slices;
  try {
    // A missing key (at) or a wrong type (get) throws here and is turned into INVALID_INDEX_FORMAT
    // by the catch below.
    nlohmann::json j = json_fields::ParseBounded(body);
    std::int64_t update_time = json_fields::WholeInt64(j.at("update_time"), "update_time");
    // A negative expiry turns the age check off; with 3600, an index stamped more than an hour ago
    // is expired.
    if (options_->tmp_file_expiry_seconds >= 0 && NowSeconds() - update_time > options_->tmp_file_expiry_seconds) {
      return Result::TMP_FILE_EXPIRED;
    }
    std::int64_t stored_size = json_fields::WholeInt64(j.at("file_size"), "file_size");
    if (stored_size != file_size) {
      OutputVerbose(verbose, "File size has changed, tmp file expired: %lld -> %lld.\n",
                    static_cast<long long>(stored_size), static_cast<long long>(file_size));
      return Result::TMP_FILE_EXPIRED;
    }
    std::string stored_md5 = j.at("content_md5").get<std::string>();
    // Compared without case, and a changed Content-MD5 is ignored when verify_content_md5 is off.
    if (!EqualsAsciiNoCase(stored_md5, content_md5) && options_->verify_content_md5) {
      OutputVerbose(verbose, "Content md5 has changed, tmp file expired: %s -> %s.\n", stored_md5.c_str(),
                    content_md5.c_str());
      return Result::TMP_FILE_EXPIRED;
    }
    std::string tmp_path = j.at("target_tmp_file_path").get<std::string>();
    // Only the target's own temporary file is ever reopened: an index that
    // names any other file is not trusted.
    if (!EqualsAsciiNoCase(tmp_path, TmpFilePathOf(options_->target_file_path))) {
      OutputVerbose(verbose, "Index file rejected: %s.\n", "temporary file is not the target's own");
      return Result::TMP_FILE_CANNOT_RW;
    }
    if (tmp_path.empty() || !CanReadWrite(tmp_path)) return Result::TMP_FILE_CANNOT_RW;
    tmp = std::make_shared<TargetFile>(tmp_path);
    if (!tmp->open()) return Result::OPEN_TMP_FILE_FAILED;
    // The temporary file must already have its full length, as planSlices creates it.
    if (tmp->size() != file_size) return Result::TMP_FILE_SIZE_ERROR;
    // The URL must match exactly, case included.
    if (j.at("url").get<std::string>() != options_->url) return Result::URL_DIFFERENT;
    if (options_->verify_redirect_url && j.at("redirect_url").get<std::string>() != redirect_url_) {
      return Result::REDIRECT_URL_DIFFERENT;
    }
    // A missing or null "slices" leaves an empty value, which SliceTableProblem refuses as "no
    // slices".
    if (auto it = j.find("slices"); it != j.end() && !it->is_null()) slices = *it;
    std::string problem = SliceTableProblem(slices, file_size);
    if (!problem.empty()) {
      OutputVerbose(verbose, "Index file rejected: %s.\n", problem.c_str());
      return Result::INVALID_INDEX_FORMAT;
    }
  } catch (const std::exception& e) {
    OutputVerbose(verbose, "Load exist slice exception: %s.\n", e.what());
    return Result::INVALID_INDEX_FORMAT;
  }

  // Reached only after every check passed; each slice's capacity becomes its stored byte count.
  slices_.clear();
  auto self = shared_from_this();
  for (const auto& s : slices) {
    // SliceTableProblem already held this index within int32, so the cast keeps its value.
    auto index = static_cast<std::int32_t>(json_fields::WholeInt64(s["index"], "index"));
    slices_.push_back(std::make_shared<Slice>(index, s["begin"].get<std::int64_t>(), s["end"].get<std::int64_t>(),
                                              s["capacity"].get<std::int64_t>(), self));
  }
  target_file_ = tmp;
  file_size_ = file_size;
  content_md5_ = content_md5;
  OutputVerbose(verbose, "Load exist slice success.\n");
  dumpSlices();
  return Result::SUCCESSED;
}

// Always creates a new temporary file at target + ".rill" and replaces any earlier slices and
// file.
Result SliceManager::planSlices(bool accept_ranges) {
  slices_.clear();
  target_file_.reset();
  target_file_ = std::make_shared<TargetFile>(TmpFilePathOf(options_->target_file_path));
  {
    std::lock_guard<std::recursive_mutex> lock(target_file_->mutex());
    // An unknown (negative) size creates an empty file.
    std::int64_t size = file_size_ < 0 ? 0 : file_size_;
    if (!CreateFixedSizeFile(target_file_->path(), size) || !target_file_->open()) {
      OutputVerbose(options_->verbose_callback, "Create target file failed, GLE: %d.\n",
                    static_cast<int>(platform::GetLastError()));
      return Result::CREATE_TARGET_FILE_FAILED;
    }
  }
  auto self = shared_from_this();
  // Without a known size or range support, a single open-ended slice with index 0 and end -1 takes
  // the whole body.
  if (file_size_ >= 0 && accept_ranges) {
    std::int64_t h = 0;
    switch (options_->slice_policy) {
      case 0:
        // Policy 0: files up to 15 MiB (compared as float) are one slice, larger ones get 10 MiB
        // pieces; 25 MiB gives three slices, the last 5 MiB.
        h = static_cast<float>(file_size_) <= 15728640.0f ? file_size_ : 10485760;
        break;
      case 1:
        // Policy 1: slice_parameter is the slice length in bytes.
        h = options_->slice_parameter;
        break;
      case 2:
        // Policy 2: slice_parameter is the slice count; for 10 bytes and 3 slices h is 3, giving
        // [0..2], [3..5], [6..9].
        h = options_->slice_parameter <= 0 ? 0 : file_size_ / options_->slice_parameter;
        break;
      default:
        h = 0;
    }
    // An h of 0 (unknown policy, parameter 0, or a count above the size) plans no slice yet still
    // returns SUCCESSED.
    if (h > 0 && file_size_ > 0) {
      std::int64_t begin = 0;
      std::int32_t index = 1;
      for (;;) {
        std::int64_t end = std::min(begin + h, file_size_) - 1;
        // With policy 2, the slice numbered slice_parameter takes the remainder up to the last
        // byte.
        if (options_->slice_policy == 2 && index == options_->slice_parameter) end = file_size_ - 1;
        slices_.push_back(std::make_shared<Slice>(index, begin, end, 0, self));
        // Stops once a slice reaches the file's last byte.
        if (end >= file_size_ - 1) break;
        begin = end + 1;
        ++index;
      }
    }
  } else {
    slices_.push_back(std::make_shared<Slice>(0, 0, -1, 0, self));
  }
  dumpSlices();
  return Result::SUCCESSED;
}

// Flushes every slice even after one fails; true only when all succeed.
bool SliceManager::flushCaches() {
  bool all = true;
  for (auto& s : slices_) {
    if (!s->flush()) all = false;
  }
  return all;
}

// Capacity records only stored bytes, so cached bytes not yet flushed are not saved;
// runTransferLoop therefore flushes the caches first.
bool SliceManager::writeIndex() {
  if (index_file_path_.empty()) return false;
  nlohmann::json j;
  j["content_md5"] = content_md5_;
  j["file_size"] = file_size_;
  j["redirect_url"] = redirect_url_;
  j["target_tmp_file_path"] = target_file_ ? target_file_->path() : std::string();
  j["update_time"] = NowSeconds();
  j["url"] = options_->url;
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& s : slices_) {
    arr.push_back({{"begin", s->begin()}, {"capacity", s->storedBytes()}, {"end", s->end()}, {"index", s->index()}});
  }
  j["slices"] = arr;
  std::string text;
  try {
    // nlohmann's dump throws on text that is not valid UTF-8, such as a path or URL in another
    // encoding.
    text = j.dump();
  } catch (const std::exception& e) {
    OutputVerbose(options_->verbose_callback, "Write index exception: %s.\n", e.what());
    return false;
  }
  ScopedHandle index = OpenUtf8File(index_file_path_, "wb");
  if (!index) return false;
  // The header comes first, then the JSON, matching what loadIndex checks; "wb" has replaced any
  // earlier index.
  return WriteAll(index.get(), kIndexHeader, kIndexHeaderSize) && WriteAll(index.get(), text.data(), text.size());
}

// Includes cached bytes, so the total can reach file_size before every byte is on disk.
std::int64_t SliceManager::downloadedTotal() const {
  std::int64_t total = 0;
  for (const auto& s : slices_) total += s->storedBytes() + s->cachedBytes();
  return total;
}

Result SliceManager::computeDigest(int hash_type, std::string& out) {
  using ByFile = Result (*)(HANDLE, const Options*, std::string&);
  using ByPath = Result (*)(const std::string&, const Options*, std::string&);
  ByFile by_file = nullptr;
  ByPath by_path = nullptr;
  // Each hash function has a handle and a path overload; the pointer types pick which one each
  // variable takes.
  switch (hash_type) {
    case kHashMd5:
      by_file = &FileMd5;
      by_path = &FileMd5;
      break;
    case kHashCrc32:
      by_file = &FileCrc32;
      by_path = &FileCrc32;
      break;
    case kHashSha1:
      by_file = &FileSha1;
      by_path = &FileSha1;
      break;
    case kHashSha256:
      by_file = &FileSha256;
      by_path = &FileSha256;
      break;
    default:
      return Result::CALCULATE_HASH_FAILED;
  }
  // An open handle is read under the file's lock; otherwise the file is read by path.
  std::string path = target_file_ ? target_file_->path() : TmpFilePathOf(options_->target_file_path);
  if (!target_file_) return by_path(path, options_, out);
  std::lock_guard<std::recursive_mutex> lock(target_file_->mutex());
  if (target_file_->file() != nullptr) {
    Result r = by_file(target_file_->file(), options_, out);
    target_file_->forgetPosition();  // the digest moved the file pointer
    return r;
  }
  return by_path(path, options_, out);
}

bool SliceManager::md5Checked() const {
  // Hash policy 0 always checks, 1 only when the size is unknown, any other never.
  const bool hash_policy_applies = options_->hash_policy == 0 || (options_->hash_policy == 1 && file_size_ < 0);
  if (!hash_policy_applies) return false;
  // An expected hash decides alone: MD5 is checked only when it is the chosen type; otherwise the
  // Content-MD5 is, when verification is on.
  if (!options_->expected_hash.empty()) return options_->hash_type == kHashMd5;
  return !content_md5_.empty() && options_->verify_content_md5;
}

void SliceManager::followWrittenBytes() {
  // Starts at most once, and not for an unknown or zero size, no temporary file or no slices.
  if (written_md5_ || !target_file_ || file_size_ <= 0 || slices_.empty()) return;
  std::vector<std::int64_t> boundaries;
  for (const auto& s : slices_) boundaries.push_back(s->begin());
  // The lambda holds this; written_md5_ is declared after slices_, so default destruction ends the
  // follower before the slices it reads.
  written_md5_ = std::make_unique<WrittenMd5>(target_file_->path(), file_size_, [this] { return storedPrefix(); },
                                              std::move(boundaries));
  written_md5_->written();  // a resumed file has bytes already
}

// With slices [0..9] stored 10, [10..19] stored 4 and [20..29] stored 10, the prefix is 14 because
// the second slice is not full.
std::int64_t SliceManager::storedPrefix() const {
  std::int64_t prefix = 0;
  for (const auto& s : slices_) {
    // A slice that does not start where the prefix ends stops the count.
    if (s->begin() != prefix) return prefix;
    const std::int64_t stored = s->storedBytes();
    prefix += stored;
    if (s->end() == -1 || stored < s->end() - s->begin() + 1) return prefix;
  }
  return prefix;
}

void SliceManager::noteWritten() {
  if (written_md5_) written_md5_->written();
}

void SliceManager::noteDropped(std::int64_t offset) {
  if (written_md5_) written_md5_->rewind(offset);
}

Result SliceManager::md5(std::string& out) {
  // A digest already made is returned without reading the file again.
  if (!made_md5_.empty()) {
    out = made_md5_;
    return Result::SUCCESSED;
  }
  Result r = Result::CALCULATE_HASH_FAILED;
  if (written_md5_) {
    r = written_md5_->finish(options_, out);
    // Its work is done: its handle must not hold the file when it moves.
    if (r == Result::SUCCESSED) written_md5_.reset();
  }
  // A follower that could not read the file leaves it to a pass.
  if (r == Result::CALCULATE_HASH_FAILED) r = computeDigest(kHashMd5, out);
  // Kept so later calls and madeMd5() need no new pass.
  if (r == Result::SUCCESSED) made_md5_ = out;
  return r;
}

Result SliceManager::checkCompletion(bool with_hash) {
  const VerboseCallback& verbose = options_->verbose_callback;
  // Same policy test as md5Checked, but for any hash type.
  bool want_hash = with_hash && (options_->hash_policy == 0 || (options_->hash_policy == 1 && file_size_ < 0)) &&
                   (!options_->expected_hash.empty() || (!content_md5_.empty() && options_->verify_content_md5));
  Result provisional;
  if (file_size_ >= 0) {
    std::int64_t total = downloadedTotal();
    // For a 100-byte file, 60 stored plus 40 cached bytes pass, since cached bytes count.
    if (total != file_size_) {
      OutputVerbose(verbose, "Slices total size(%lld) not qualified(%lld).\n", static_cast<long long>(total),
                    static_cast<long long>(file_size_));
      return Result::SLICE_DOWNLOAD_FAILED;
    }
    provisional = Result::SUCCESSED;
  } else {
    // An unknown size cannot be checked by byte count; this stands unless a hash decides.
    provisional = Result::NOT_CLEARLY_RESULT;
  }
  if (!want_hash) return provisional;
  std::string digest;
  if (!options_->expected_hash.empty()) {
    OutputVerbose(verbose, "Start calculate temp file hash.\n");
    // MD5 goes through md5() to use the follower or a kept digest; other types always take a full
    // pass.
    Result computed = options_->hash_type == kHashMd5 ? md5(digest) : computeDigest(options_->hash_type, digest);
    if (computed != Result::SUCCESSED) {
      OutputVerbose(verbose, "Calculate temp file hash failed.\n");
      return Result::CALCULATE_HASH_FAILED;
    }
    OutputVerbose(verbose, "Temp file hash: %s.\n", digest.c_str());
    if (EqualsAsciiNoCase(digest, options_->expected_hash)) {
      OutputVerbose(verbose, "Hash check passed.\n");
      return Result::SUCCESSED;
    }
    OutputVerbose(verbose, "Hash check not pass.\n");
    return Result::HASH_VERIFY_NOT_PASS;
  }
  OutputVerbose(verbose, "Start calculate temp file md5.\n");
  if (md5(digest) != Result::SUCCESSED) {
    OutputVerbose(verbose, "Calculate temp file md5 failed.\n");
    return Result::CALCULATE_HASH_FAILED;
  }
  OutputVerbose(verbose, "Temp file md5: %s.\n", digest.c_str());
  if (EqualsAsciiNoCase(digest, content_md5_)) {
    OutputVerbose(verbose, "Hash check passed.\n");
    return Result::SUCCESSED;
  }
  OutputVerbose(verbose, "Hash check not pass.\n");
  return Result::HASH_VERIFY_NOT_PASS;
}

// Stops every slice and writes the index before any check, so progress is saved even when stopping
// or checking fails.
Result SliceManager::finish(bool with_hash, CURLM* multi) {
  const VerboseCallback& verbose = options_->verbose_callback;
  OutputVerbose(verbose, "Start flushing cache to disk.\n");
  Result stop_result = Result::SUCCESSED;
  for (auto& s : slices_) {
    Result r = s->stop(multi);
    if (r != Result::SUCCESSED) stop_result = r;
  }
  if (!writeIndex()) OutputVerbose(verbose, "Flush index file failed.\n");
  // When several stops fail, the last failure is returned.
  if (stop_result != Result::SUCCESSED) return stop_result;
  if (with_hash) {
    Result r = checkCompletion(true);
    if (r != Result::SUCCESSED) return r;
  }
  if (!target_file_) return Result::RENAME_TMP_FILE_FAILED;
  // Makes the digest before the move while it can still read the temporary file; only CANCELED
  // aborts the move, other failures are ignored.
  if (options_->md5_while_writing && file_size_ >= 0 && made_md5_.empty()) {
    // The owner wants the digest of what it gets; a stop now cancels.
    std::string ignored;
    Result r = md5(ignored);
    if (r == Result::CANCELED) return r;
  }
  written_md5_.reset();  // its handle must not hold the file when it moves
  // moveTo closes the file and replaces the target; the index is deleted only after a successful
  // move, and a failed delete is only logged.
  if (target_file_->moveTo(options_->target_file_path)) {
    if (index_file_path_.empty() || !DeleteUtf8File(index_file_path_)) {
      OutputVerbose(verbose, "Remove index file failed.\n");
    }
    OutputVerbose(verbose, "Flush cache to disk successful.\n");
    return Result::SUCCESSED;
  }
  OutputVerbose(verbose, "Rename file failed, GLE: %u, %s => %s.\n", static_cast<unsigned>(platform::GetLastError()),
                target_file_->path().c_str(), options_->target_file_path.c_str());
  return Result::RENAME_TMP_FILE_FAILED;
}

void SliceManager::dumpSlices() {
  std::string text;
  for (const auto& s : slices_) {
    // Each line reads like "<1> [0~9] (10), Disk: 10, Buffer: 0"; an open-ended slice shows "(*)"
    // for its length.
    text += "<" + std::to_string(s->index()) + "> [" + std::to_string(s->begin()) + "~" + std::to_string(s->end());
    if (s->end() == -1) {
      text += "] (*), Disk: ";
    } else {
      text += "] (" + std::to_string(s->end() - s->begin() + 1) + "), Disk: ";
    }
    text += std::to_string(s->storedBytes()) + ", Buffer: " + std::to_string(s->cachedBytes()) + "\r\n";
  }
  OutputVerbose(options_->verbose_callback, "%s", text.c_str());
}

}  // namespace rill
