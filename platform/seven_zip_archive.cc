#include "platform/seven_zip_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/core.h>

#include "platform/archive_byte_feed.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/seven_zip_blocks.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace platform::seven_zip {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;
// A folder is cut at its blocks into pieces of at least this much data.
constexpr std::uint64_t kMinPiece = 4u << 20;

// libarchive converts names through the thread's locale; the kit works in
// UTF-8 whatever the process's locale is.
class Utf8Locale {
 public:
  Utf8Locale() {
    utf8_ = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Locale() {
    if (utf8_ != static_cast<locale_t>(0)) {
      ::uselocale(previous_);
      ::freelocale(utf8_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

ArchiveError Error(DWORD code, std::string message) { return ArchiveError{code, std::move(message)}; }

std::string Utf8(std::wstring_view text) { return WideToUtf8(text); }

std::wstring JoinWindows(std::wstring_view folder, std::wstring_view name) {
  std::wstring out(folder);
  if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out.push_back(L'\\');
  out += name;
  return out;
}

// An open file of the machine, closed on scope exit.
class MachineFile {
 public:
  explicit MachineFile(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~MachineFile() { Close(); }
  MachineFile(const MachineFile&) = delete;
  MachineFile& operator=(const MachineFile&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  bool Close() {
    if (!valid()) return true;
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != FALSE;
  }

 private:
  HANDLE h_;
};

// ---- Reading ---------------------------------------------------------------

struct ReadContext {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::vector<char> buffer = std::vector<char>(kReadBlock);
  DWORD error = 0;  // the first file-call error of the callbacks
  std::int64_t position = 0;  // the file pointer
  ByteFeed* feed = nullptr;   // who gets the bytes read, if anyone
};

la_ssize_t ReadCallback(struct archive* a, void* data, const void** block) {
  auto* ctx = static_cast<ReadContext*>(data);
  DWORD got = 0;
  if (!ReadFile(ctx->file, ctx->buffer.data(), static_cast<DWORD>(ctx->buffer.size()), &got)) {
    if (ctx->error == 0) ctx->error = GetLastError();
    archive_set_error(a, EIO, "read error %u", ctx->error);
    return -1;
  }
  if (ctx->feed != nullptr) ctx->feed->Read(ctx->position, ctx->buffer.data(), got);
  ctx->position += got;
  *block = ctx->buffer.data();
  return static_cast<la_ssize_t>(got);
}

la_int64_t SeekCallback(struct archive* a, void* data, la_int64_t offset, int whence) {
  auto* ctx = static_cast<ReadContext*>(data);
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER now;
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (!SetFilePointerEx(ctx->file, distance, &now, method)) {
    if (ctx->error == 0) ctx->error = GetLastError();
    archive_set_error(a, EIO, "seek error %u", ctx->error);
    return ARCHIVE_FATAL;
  }
  ctx->position = now.QuadPart;
  return now.QuadPart;
}

la_int64_t SkipCallback(struct archive* a, void* data, la_int64_t request) {
  auto* ctx = static_cast<ReadContext*>(data);
  LARGE_INTEGER here;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER size;
  if (!SetFilePointerEx(ctx->file, zero, &here, FILE_CURRENT) || !GetFileSizeEx(ctx->file, &size)) return 0;
  la_int64_t room = size.QuadPart - here.QuadPart;
  la_int64_t step = request < room ? request : room;
  if (step <= 0) return 0;
  if (SeekCallback(a, data, step, SEEK_CUR) < 0) return 0;
  return step;
}

// The parts of an entry name, or an error for a name that would leave the
// target folder.
ArchiveError SplitEntryName(const std::string& name, std::vector<std::wstring>* parts) {
  parts->clear();
  std::wstring wide = Utf8ToWide(name);
  if (wide.empty()) return Error(ERROR_BAD_PATHNAME, "an entry without a name");
  if (wide[0] == L'/' || wide[0] == L'\\') return Error(ERROR_BAD_PATHNAME, fmt::format("absolute entry name refused: {}", name));
  std::size_t start = 0;
  while (start <= wide.size()) {
    std::size_t end = wide.find_first_of(L"/\\", start);
    if (end == std::wstring::npos) end = wide.size();
    std::wstring part = wide.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == L".") continue;
    // Windows drops trailing dots and blanks of a name, so ".. " is "..":
    // a part of nothing else is refused.
    if (part.find_first_not_of(L". ") == std::wstring::npos) {
      return Error(ERROR_BAD_PATHNAME, fmt::format("entry name leaving the folder refused: {}", name));
    }
    if (part.find(L':') != std::wstring::npos) {
      return Error(ERROR_BAD_PATHNAME, fmt::format("entry name with a drive or stream refused: {}", name));
    }
    for (wchar_t c : part) {
      if (c < 0x20) return Error(ERROR_BAD_PATHNAME, fmt::format("entry name with a control character refused: {}", name));
    }
    parts->push_back(std::move(part));
  }
  return {};
}

// What the reading thread hands the writing thread, in entry order.
struct WriteStep {
  enum Kind { kFolder, kOpen, kData, kClose, kDrop } kind = kData;
  std::wstring path;          // kFolder, kOpen
  std::vector<char> data;     // kData
  std::int64_t offset = 0;    // kData: where the bytes go
  std::int64_t size = 0;      // kClose: the file's size
  bool executable = false;    // kClose
};

// Writes an archive's entries through the layer's file calls on a thread of
// its own, so that decoding and the file system work at the same time. The
// first failure is kept; later steps are dropped. A file whose writing
// failed is removed.
class EntryWriter {
 public:
  EntryWriter() : thread_([this] { Run(); }) {}
  ~EntryWriter() { Finish(); }
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  // False once the writer has failed: the reader stops.
  bool Push(WriteStep step) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return pending_bytes_ < kMaxPendingBytes || failed_; });
    if (failed_) return false;
    pending_bytes_ += step.data.size();
    steps_.push_back(std::move(step));
    ready_.notify_one();
    return true;
  }

  // Waits until every step has run; the writer's first failure, if any.
  ArchiveError Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return error_;
  }

  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }

 private:
  static constexpr std::size_t kMaxPendingBytes = 32u << 20;

  void Run() {
    for (;;) {
      WriteStep step;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return !steps_.empty() || done_; });
        if (steps_.empty()) break;
        step = std::move(steps_.front());
        steps_.pop_front();
        pending_bytes_ -= step.data.size();
        room_.notify_one();
      }
      if (error_) continue;  // drain after a failure
      ArchiveError e = Apply(step);
      if (e) {
        error_ = std::move(e);
        DropFile();
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
        room_.notify_all();
      }
    }
    if (!error_) return;
    DropFile();
  }

  ArchiveError Apply(WriteStep& step) {
    switch (step.kind) {
      case WriteStep::kFolder:
        return MakeFolder(step.path);
      case WriteStep::kOpen: {
        path_ = step.path;
        position_ = 0;
        HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
          DWORD e = GetLastError();
          path_.clear();
          return Error(e, fmt::format("cannot create {} (error {})", Utf8(step.path), e));
        }
        out_ = std::make_unique<MachineFile>(h);
        return {};
      }
      case WriteStep::kData: {
        if (step.offset != position_) {
          LARGE_INTEGER to;
          to.QuadPart = step.offset;
          if (!SetFilePointerEx(out_->get(), to, nullptr, FILE_BEGIN)) return WriteError();
          position_ = step.offset;
        }
        const char* p = step.data.data();
        std::size_t size = step.data.size();
        while (size > 0) {
          DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
          DWORD put = 0;
          if (!WriteFile(out_->get(), p, chunk, &put)) return WriteError();
          p += put;
          size -= put;
          position_ += put;
        }
        return {};
      }
      case WriteStep::kClose: {
        if (step.size > position_) {  // a file that ends in a hole
          LARGE_INTEGER to;
          to.QuadPart = step.size;
          if (!SetFilePointerEx(out_->get(), to, nullptr, FILE_BEGIN) || !SetEndOfFile(out_->get())) return WriteError();
        }
        if (!out_->Close()) return WriteError();
        out_.reset();
        // The 7z format keeps Unix permissions beside the Windows attributes;
        // a program packed with its execute bits can be started after
        // unpacking.
        if (step.executable) {
          if (auto host = HostPath(path_)) ::chmod(host->c_str(), 0755);
        }
        path_.clear();
        return {};
      }
      case WriteStep::kDrop:
        DropFile();
        return {};
    }
    return {};
  }

  ArchiveError WriteError() {
    DWORD e = GetLastError();
    return Error(e, fmt::format("cannot write {} (error {})", Utf8(path_), e));
  }

  // Removes the file being written, if any.
  void DropFile() {
    if (out_) {
      out_->Close();
      out_.reset();
    }
    if (!path_.empty()) DeleteFileW(path_.c_str());
    path_.clear();
  }

 public:
  ArchiveError MakeFolder(const std::wstring& path) {
    std::wstring key = ToLowerWide(path);
    if (made_.count(key) != 0) return {};
    int r = SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    if (r != ERROR_SUCCESS && r != ERROR_ALREADY_EXISTS) {
      return Error(static_cast<DWORD>(r), fmt::format("cannot create the folder {} (error {})", Utf8(path), r));
    }
    if (r == ERROR_ALREADY_EXISTS && !(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) {
      return Error(ERROR_ALREADY_EXISTS, fmt::format("a file stands where the folder {} belongs", Utf8(path)));
    }
    made_.insert(std::move(key));
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<WriteStep> steps_;
  std::size_t pending_bytes_ = 0;
  bool done_ = false;
  bool failed_ = false;
  // The writing thread's own.
  ArchiveError error_;
  std::unique_ptr<MachineFile> out_;
  std::wstring path_;
  std::int64_t position_ = 0;
  std::unordered_set<std::wstring> made_;
  std::thread thread_;  // last: starts after the members above exist
};

class Extractor {
 public:
  Extractor(std::wstring_view archive_path, std::wstring_view folder, ArchiveBytes* bytes)
      : archive_path_(archive_path), folder_(folder), bytes_(bytes) {
    while (folder_.size() > 3 && (folder_.back() == L'\\' || folder_.back() == L'/')) folder_.pop_back();
  }
  ~Extractor() {
    if (a_ != nullptr) archive_read_free(a_);
  }
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  ArchiveError Run() {
    std::string shown = Utf8(archive_path_);
    MachineFile file(CreateFileW(archive_path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) {
      DWORD e = GetLastError();
      return Error(e, fmt::format("cannot open the archive {} (error {})", shown, e));
    }
    ctx_.file = file.get();
    std::unique_ptr<ByteFeed> feed;
    if (bytes_ != nullptr && bytes_->take) {
      feed = std::make_unique<ByteFeed>(bytes_->take);
      ctx_.feed = feed.get();
    }
    // Whatever the outcome, the observer gets the rest of the file.
    struct CompleteFeed {
      ByteFeed* feed;
      HANDLE file;
      ArchiveBytes* bytes;
      ~CompleteFeed() {
        if (feed != nullptr) bytes->complete = feed->Complete(file);
      }
    } complete_feed{feed.get(), file.get(), bytes_};
    bool handled = false;
    ArchiveError blocks_error = UnpackBlocks(&handled);
    if (handled) return blocks_error;
    if (auto e = OpenReader()) return e;
    EntryWriter writer;
    if (auto e = writer.MakeFolder(folder_)) return e;  // before the writer's first step
    ArchiveError read_error = ReadEntries(writer);
    // A failure of the writer concerns an earlier entry than the reader's.
    if (ArchiveError write_error = writer.Finish()) return write_error;
    return read_error;
  }

 private:
  // An entry of the archive, checked, and where it goes.
  struct Planned {
    std::wstring path;    // the folder's or file's
    std::wstring parent;  // a file's folder
    std::string name;
    bool folder = false;
    std::int64_t size = 0;
    bool executable = false;
  };

  // A fresh reader of the archive from its start.
  ArchiveError OpenReader() {
    if (a_ != nullptr) archive_read_free(a_);
    a_ = nullptr;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(ctx_.file, zero, nullptr, FILE_BEGIN)) {
      DWORD e = GetLastError();
      return Error(e, fmt::format("cannot read the archive {} (error {})", Utf8(archive_path_), e));
    }
    ctx_.position = 0;
    a_ = archive_read_new();
    if (a_ == nullptr) return Error(ERROR_NOT_ENOUGH_MEMORY, "out of memory");
    archive_read_support_format_7zip(a_);
    archive_read_set_read_callback(a_, ReadCallback);
    archive_read_set_seek_callback(a_, SeekCallback);
    archive_read_set_skip_callback(a_, SkipCallback);
    archive_read_set_callback_data(a_, &ctx_);
    return {};
  }

  // Reads `size` bytes at `offset` through the extraction's handle (the
  // layout's few bytes: the byte feed gets the file from the archive
  // library's reads and the unpacking's).
  bool ReadAtOffset(std::uint64_t offset, void* data, std::size_t size) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(ctx_.file, to, nullptr, FILE_BEGIN)) return false;
    auto* p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, kReadBlock));
      if (!ReadFile(ctx_.file, p + done, want, &got) || got == 0) return false;
      done += got;
    }
    return true;
  }

  // An archive whose folders are LZMA2 streams unpacks its folders by
  // their blocks (seven_zip_blocks.h): decoded side by side, each block's
  // bytes handed to one writing thread that makes the files. The archive
  // library still reads the entries (names, kinds, sizes) and every entry
  // is checked as the general way checks it, before anything is written;
  // then the folders are made, and the files that the blocks share, and
  // each folder's blocks are decoded. `handled` stays false, with nothing
  // written, for an archive that goes the general way: another method, a
  // stream that does not start a block, or a layout the two readings do
  // not agree on.
  ArchiveError UnpackBlocks(bool* handled) {
    *handled = false;
    LARGE_INTEGER file_size;
    if (!GetFileSizeEx(ctx_.file, &file_size) || file_size.QuadPart <= 0) return {};
    const ReadAt read = [this](std::uint64_t offset, void* data, std::size_t size) {
      return ReadAtOffset(offset, data, size);
    };
    ArchiveLayout layout;
    std::string why;
    if (!ReadLzma2Layout(static_cast<std::uint64_t>(file_size.QuadPart), read, &layout, &why)) return {};
    std::uint64_t files = 0;
    for (const FolderLayout& folder : layout.folders) files += folder.streams.size();
    if (files == 0) return {};
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::vector<Piece>> pieces(layout.folders.size());
    for (std::size_t f = 0; f < layout.folders.size(); ++f) {
      if (!CutLzma2Folder(layout.folders[f], read, kMinPiece, &pieces[f], &why)) return {};
    }
    // The entries, through the archive library, which reads the headers
    // without unpacking anything. A failure here is this archive's answer,
    // as the general way would give it.
    auto answer = [handled](ArchiveError e) {
      *handled = true;
      return e;
    };
    if (auto e = OpenReader()) return answer(e);
    std::vector<Planned> planned;  // one per entry
    std::vector<bool> is_root;     // per entry: the target folder itself
    std::string shown = Utf8(archive_path_);
    if (archive_read_open1(a_) != ARCHIVE_OK) {
      return answer(ArchiveFailure(fmt::format("{} is not a readable 7z archive", shown)));
    }
    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a_, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return answer(ArchiveFailure(fmt::format("{} is damaged", shown)));
      EntryPlan plan;
      if (auto e = PlanEntry(entry, &plan)) return answer(e);
      Planned p;
      p.name = plan.name;
      p.folder = plan.folder;
      p.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      p.executable = (archive_entry_perm(entry) & 0111) != 0;
      if (!plan.parts.empty()) {
        p.parent = folder_;
        for (std::size_t k = 0; k + 1 < plan.parts.size(); ++k) p.parent = JoinWindows(p.parent, plan.parts[k]);
        p.path = JoinWindows(p.parent, plan.parts.back());
      }
      is_root.push_back(plan.parts.empty());
      planned.push_back(std::move(p));
    }
    // The two readings agree: as many entries as files, each file with data
    // a file of its stream's size, and no two files of one name (files
    // written side by side must not meet). Otherwise the general way opens
    // a reader of its own from the start.
    if (planned.size() != layout.has_stream.size()) return {};
    std::vector<FolderTargets> targets(layout.folders.size());
    std::vector<const Planned*> with_data;
    std::vector<bool> made_before(planned.size(), false);
    {
      std::unordered_set<std::wstring> names;
      std::size_t f = 0;
      std::size_t k = 0;
      std::uint64_t start = 0;  // of stream k in folder f's data
      for (std::size_t i = 0; i < planned.size(); ++i) {
        if (is_root[i]) continue;
        if (!names.insert(ToLowerWide(planned[i].path)).second) return {};
        if (!layout.has_stream[i]) {
          made_before[i] = !planned[i].folder;
          continue;
        }
        while (f < layout.folders.size() && k == layout.folders[f].streams.size()) {
          ++f;
          k = 0;
          start = 0;
        }
        if (f == layout.folders.size() || planned[i].folder ||
            static_cast<std::uint64_t>(planned[i].size) != layout.folders[f].streams[k]) {
          return {};
        }
        const std::uint64_t size = layout.folders[f].streams[k];
        made_before[i] = size == 0 || AcrossPieces(pieces[f], start, size);
        start += size;
        targets[f].paths.push_back(planned[i].path);
        targets[f].names.push_back(planned[i].name);
        targets[f].made.push_back(made_before[i]);
        targets[f].executable.push_back(planned[i].executable);
        with_data.push_back(&planned[i]);
        ++k;
      }
      // A root entry with data would have no file to go to.
      for (std::size_t i = 0; i < planned.size(); ++i) {
        if (is_root[i] && layout.has_stream[i]) return {};
      }
    }
    *handled = true;
    // The folders, in the archive's order; and the files made beforehand:
    // those of no bytes, and each file across two pieces, at its size.
    {
      EntryWriter writer;
      if (auto e = writer.MakeFolder(folder_)) return e;
      for (std::size_t i = 0; i < planned.size(); ++i) {
        const Planned& p = planned[i];
        if (is_root[i]) continue;
        if (p.folder) {
          if (!writer.Push(WriteStep{WriteStep::kFolder, p.path, {}, 0, 0, false})) break;
          continue;
        }
        if (p.parent != folder_ && !writer.Push(WriteStep{WriteStep::kFolder, p.parent, {}, 0, 0, false})) break;
        if (!made_before[i]) continue;
        if (!writer.Push(WriteStep{WriteStep::kOpen, p.path, {}, 0, 0, false})) break;
        if (!writer.Push(WriteStep{WriteStep::kClose, {}, {}, 0, p.size, p.executable})) break;
      }
      if (auto e = writer.Finish()) {
        RemoveFiles(with_data, 0);
        return e;
      }
    }
    std::mutex feed_mu;  // the feed takes one read at a time
    auto told = [this, &feed_mu](std::uint64_t offset, const void* data, std::size_t size) {
      if (ctx_.feed == nullptr) return;
      std::lock_guard<std::mutex> lock(feed_mu);
      ctx_.feed->Read(static_cast<std::int64_t>(offset), data, size);
    };
    std::size_t done = 0;  // files of the folders unpacked so far
    for (std::size_t f = 0; f < layout.folders.size(); ++f) {
      if (auto e = UnpackFolder(archive_path_, layout.folders[f], pieces[f], targets[f], threads, told)) {
        // The files of this folder and of the folders after it are removed.
        RemoveFiles(with_data, done);
        return e;
      }
      done += targets[f].paths.size();
    }
    return {};
  }

  static void RemoveFiles(const std::vector<const Planned*>& files, std::size_t from) {
    for (std::size_t i = from; i < files.size(); ++i) DeleteFileW(files[i]->path.c_str());
  }

  ArchiveError ReadEntries(EntryWriter& writer) {
    std::string shown = Utf8(archive_path_);
    if (archive_read_open1(a_) != ARCHIVE_OK) return ArchiveFailure(fmt::format("{} is not a readable 7z archive", shown));
    for (;;) {
      if (writer.failed()) return {};
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(a_, &entry);
      if (r == ARCHIVE_EOF) return {};
      if (r < ARCHIVE_WARN) return ArchiveFailure(fmt::format("{} is damaged", shown));
      if (auto e = ReadEntry(entry, writer)) return e;
    }
  }

  // A failure reported by libarchive: a file-call error of the callbacks
  // keeps its code, everything else is a data error.
  ArchiveError ArchiveFailure(const std::string& what) {
    const char* why = archive_error_string(a_);
    std::string text = why != nullptr ? fmt::format("{}: {}", what, why) : what;
    if (ctx_.error != 0) return Error(ctx_.error, fmt::format("{} (error {})", text, ctx_.error));
    if (why != nullptr && (std::strstr(why, "ncrypt") != nullptr || std::strstr(why, "assword") != nullptr)) {
      return Error(ERROR_NOT_SUPPORTED, text);
    }
    return Error(ERROR_INVALID_DATA, text);
  }

  // An entry as the extraction sees it, once its checks passed.
  struct EntryPlan {
    std::string name;
    std::vector<std::wstring> parts;  // empty: the target folder itself
    bool folder = false;
  };

  // The checks every entry passes before anything of it is written.
  static ArchiveError PlanEntry(archive_entry* entry, EntryPlan* plan) {
    const char* raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    plan->name = raw != nullptr ? raw : "";
    const std::string& name = plan->name;
    if (auto e = SplitEntryName(name, &plan->parts)) return e;
    if (archive_entry_hardlink(entry) != nullptr) {
      return Error(ERROR_NOT_SUPPORTED, fmt::format("hard link entry refused: {}", name));
    }
    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) return Error(ERROR_NOT_SUPPORTED, fmt::format("symbolic link entry refused: {}", name));
    if (type != AE_IFREG && type != AE_IFDIR) {
      return Error(ERROR_NOT_SUPPORTED, fmt::format("special file entry refused: {}", name));
    }
    if (archive_entry_is_encrypted(entry)) {
      return Error(ERROR_NOT_SUPPORTED, fmt::format("encrypted entry not supported: {}", name));
    }
    plan->folder = type == AE_IFDIR;
    return {};
  }

  ArchiveError ReadEntry(archive_entry* entry, EntryWriter& writer) {
    EntryPlan plan;
    if (auto e = PlanEntry(entry, &plan)) return e;
    const std::string& name = plan.name;
    const std::vector<std::wstring>& parts = plan.parts;
    if (parts.empty()) return {};  // the folder itself
    std::wstring path = folder_;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) path = JoinWindows(path, parts[k]);
    if (plan.folder) {
      writer.Push(WriteStep{WriteStep::kFolder, JoinWindows(path, parts.back()), {}, 0, 0, false});
      return {};
    }
    if (parts.size() > 1 && !writer.Push(WriteStep{WriteStep::kFolder, path, {}, 0, 0, false})) return {};
    if (!writer.Push(WriteStep{WriteStep::kOpen, JoinWindows(path, parts.back()), {}, 0, 0, false})) return {};
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a_, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        writer.Push(WriteStep{WriteStep::kDrop, {}, {}, 0, 0, false});
        return ArchiveFailure(fmt::format("{}: cannot read the entry {}", Utf8(archive_path_), name));
      }
      if (size == 0) continue;
      const char* p = static_cast<const char*>(block);
      if (!writer.Push(WriteStep{WriteStep::kData, {}, std::vector<char>(p, p + size), offset, 0, false})) return {};
    }
    std::int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    bool executable = (archive_entry_perm(entry) & 0111) != 0;
    writer.Push(WriteStep{WriteStep::kClose, {}, {}, 0, size, executable});
    return {};
  }

  std::wstring archive_path_;
  std::wstring folder_;
  ArchiveBytes* bytes_;
  ReadContext ctx_;
  struct archive* a_ = nullptr;
};

// ---- Writing ---------------------------------------------------------------

class MachineItemReader final : public ItemReader {
 public:
  MachineItemReader(HANDLE h, std::wstring path) : file_(h), path_(std::move(path)) {}
  bool Read(void* buffer, std::size_t capacity, std::size_t* got, ArchiveError* error) override {
    DWORD n = 0;
    DWORD want = capacity > 0x40000000u ? 0x40000000u : static_cast<DWORD>(capacity);
    if (!ReadFile(file_.get(), buffer, want, &n)) {
      DWORD e = GetLastError();
      *error = Error(e, fmt::format("cannot read {} (error {})", Utf8(path_), e));
      return false;
    }
    *got = n;
    return true;
  }

 private:
  MachineFile file_;
  std::wstring path_;
};

class MachineFileSink final : public ArchiveSink {
 public:
  MachineFileSink(HANDLE h, std::wstring path) : file_(h), path_(std::move(path)) {}
  bool Write(const void* data, std::size_t size, ArchiveError* error) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
      DWORD put = 0;
      if (!WriteFile(file_.get(), p, chunk, &put)) {
        DWORD e = GetLastError();
        *error = Error(e, fmt::format("cannot write {} (error {})", Utf8(path_), e));
        return false;
      }
      p += put;
      size -= put;
    }
    return true;
  }
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, ArchiveError* error) override {
    LARGE_INTEGER to{};
    LARGE_INTEGER end{};
    LARGE_INTEGER here{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    auto failed = [&] {
      DWORD e = GetLastError();
      *error = Error(e, fmt::format("cannot write {} (error {})", Utf8(path_), e));
      return false;
    };
    if (!SetFilePointerEx(file_.get(), LARGE_INTEGER{}, &end, FILE_CURRENT) ||
        !SetFilePointerEx(file_.get(), to, &here, FILE_BEGIN)) {
      return failed();
    }
    if (!Write(data, size, error)) return false;
    if (!SetFilePointerEx(file_.get(), end, &here, FILE_BEGIN)) return failed();
    return true;
  }
  bool Close(ArchiveError* error) {
    if (!file_.Close()) {
      DWORD e = GetLastError();
      *error = Error(e, fmt::format("cannot write {} (error {})", Utf8(path_), e));
      return false;
    }
    return true;
  }

 private:
  MachineFile file_;
  std::wstring path_;
};

std::int64_t UnixSeconds(const FILETIME& ft) {
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t kEpoch = 116444736000000000ull;
  return ticks < kEpoch ? 0 : static_cast<std::int64_t>((ticks - kEpoch) / 10000000ull);
}

std::wstring LastComponent(std::wstring path) {
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

ArchiveError AddMachinePath(const std::wstring& path, const std::string& name, std::vector<PackItem>* items, int depth) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    DWORD e = GetLastError();
    return Error(e, fmt::format("cannot read {} (error {})", Utf8(path), e));
  }
  PackItem item;
  item.name = name;
  item.modified = UnixSeconds(data.ftLastWriteTime);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (depth > 64) return Error(ERROR_BAD_PATHNAME, fmt::format("folders nested too deep at {}", Utf8(path)));
    item.folder = true;
    item.permissions = 0755;
    items->push_back(std::move(item));
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(JoinWindows(path, L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) return {};
      return Error(e, fmt::format("cannot list {} (error {})", Utf8(path), e));
    }
    std::vector<std::wstring> children;
    do {
      std::wstring child = found.cFileName;
      if (child != L"." && child != L"..") children.push_back(child);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    for (const auto& child : children) {
      if (auto e = AddMachinePath(JoinWindows(path, child), name + "/" + Utf8(child), items, depth + 1)) return e;
    }
    return {};
  }
  item.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (auto host = HostPath(path)) {
    struct stat st {};
    if (::stat(host->c_str(), &st) == 0 && (st.st_mode & 0111) != 0) item.permissions = 0755;
  }
  item.open = [path](ArchiveError* error) -> std::unique_ptr<ItemReader> {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      *error = Error(e, fmt::format("cannot open {} (error {})", Utf8(path), e));
      return nullptr;
    }
    return std::make_unique<MachineItemReader>(h, path);
  };
  items->push_back(std::move(item));
  return {};
}

}  // namespace

ArchiveError ExtractArchive(std::wstring_view archive_path, std::wstring_view folder, ArchiveBytes* bytes) {
  Utf8Locale utf8;
  if (bytes != nullptr) bytes->complete = false;
  Extractor extractor(archive_path, folder, bytes);
  return extractor.Run();
}

ArchiveError CollectMachineItems(const std::vector<std::wstring>& paths, std::vector<PackItem>* items) {
  for (const auto& path : paths) {
    std::wstring name = LastComponent(path);
    if (name.empty() || name.find(L':') != std::wstring::npos) {
      return Error(ERROR_BAD_PATHNAME, fmt::format("cannot pack {} under a name of its own", Utf8(path)));
    }
    if (auto e = AddMachinePath(path, Utf8(name), items, 0)) return e;
  }
  return {};
}

ArchiveError WriteArchiveToMachineFile(const std::vector<PackItem>& items, std::wstring_view archive_path,
                                       const PackSettings& settings) {
  std::wstring path(archive_path);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    return Error(e, fmt::format("cannot create the archive {} (error {})", Utf8(path), e));
  }
  MachineFileSink sink(h, path);
  ArchiveError error = WriteArchive(items, sink, settings);
  if (!error) sink.Close(&error);
  if (error) {
    ArchiveError ignored;
    sink.Close(&ignored);
    DeleteFileW(path.c_str());
  }
  return error;
}

}  // namespace platform::seven_zip
