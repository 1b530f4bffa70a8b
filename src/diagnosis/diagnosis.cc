#include "src/diagnosis/diagnosis.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/crc32.h"
#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/person_rights.h"
#include "base/user_folders.h"
#include "common/env/multi_inst.h"
#include "common/env/own_temp.h"
#include "common/process/named_mutex.h"
#include "common/process/trusted_start.h"
#include "common/system/system_utils.h"
#include "platform/bit7z.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/machine.h"
#include "report/lumvar_client.h"
#include "src/diagnosis/collection_files.h"
#include "src/diagnosis/diagnosis_log.h"
#include "src/diagnosis/feedback.h"
#include "src/diagnosis/log_collection.h"

using diagnosis::EntryKind;
using diagnosis::JoinPath;

struct DiagnosisOutcome {
  // Held while the hand-overs run, so that the process's end, which makes
  // the hand-overs still waiting, waits for those under way.
  std::mutex handing;
  std::mutex mutex;  // guards every field below
  bool collected = false;                  // set once; the hand-overs are made
  std::optional<std::string> remote_path;  // set when the archive was written
  std::vector<std::function<void(const std::optional<std::string>&)>> waiting;
};

namespace {

constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;
constexpr std::int64_t kStartInterval = 600000000LL;      // 60 s in 100-ns units
constexpr std::uint64_t kMaxExtraFileBytes = 52428800ULL;  // 50 MiB
// How long the end of the process waits for cut-off collections to remove
// what they wrote, in machine ms: one in a step that does not look at the
// cut-off (a copy, an export), and one that packs, which stops within a step
// of the kit's coders unless a read of the collection blocks.
constexpr DWORD kCutOffWaitMs = 10000;

// 100-ns units since 1970 of the last job started; only grows.
std::atomic<std::int64_t> g_last_start_time{0};

// 100-ns units since 1970-01-01 UTC (system clock).
std::int64_t NowSince1970() {
  return static_cast<std::int64_t>(platform::FileTimeNow()) - kUnixEpochAsFileTime;
}

// The running jobs, for WaitDiagnosisJobs. Never destroyed: a detached job
// may still run while the process ends.
struct RunningJobs {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
};
RunningJobs& Jobs() {
  static RunningJobs* jobs = new RunningJobs;
  return *jobs;
}

// One collection at a time uses the collection folder; a second job waits.
std::mutex& CollectionMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Across processes the collection folder is kept by a mutex named after it:
// a collection, or the clearing of an earlier run's leftovers, runs only
// while no other process of the user collects.
constexpr char kCollectionMutexName[] = "VeltrisDiagnosisCollection";

// The end of the process (FinishDiagnosisJobs) and the collections it may
// cut off. Never destroyed: a detached job may still run while the process
// ends.
struct Ending {
  std::mutex mutex;
  std::condition_variable changed;
  bool abandoned = false;  // the end cut the collections off
  int collecting = 0;      // collections under way
  int packing = 0;         // of them, those packing their archive (or past it)
};
Ending& End() {
  static Ending* ending = new Ending;
  return *ending;
}

bool Abandoned() {
  Ending& end = End();
  std::lock_guard<std::mutex> lock(end.mutex);
  return end.abandoned;
}

// Whether the end of the process cut the collection in `folder` off; then
// what was collected goes.
bool CutOffByTheEnd(const std::wstring& folder) {
  if (!Abandoned()) return false;
  RemoveTreeWhereItLies(folder);
  LOG("diagnosis cut off by the end, its files removed");
  return true;
}

// A collection under way, for the end to wait for.
class CollectingScope {
 public:
  CollectingScope() {
    std::lock_guard<std::mutex> lock(End().mutex);
    ++End().collecting;
  }
  ~CollectingScope() {
    Ending& end = End();
    std::lock_guard<std::mutex> lock(end.mutex);
    --end.collecting;
    if (packing_) --end.packing;
    end.changed.notify_all();
  }
  // From here to its end the collection only packs, moves the archive and
  // removes its folder: every step of it ends soon once cut off.
  void Packing() {
    std::lock_guard<std::mutex> lock(End().mutex);
    if (!packing_) ++End().packing;
    packing_ = true;
  }
  CollectingScope(const CollectingScope&) = delete;
  CollectingScope& operator=(const CollectingScope&) = delete;

 private:
  bool packing_ = false;
};

std::mutex& HookMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::function<void(const char*)>& Hook() {
  static auto* hook = new std::function<void(const char*)>;
  return *hook;
}
void RunHook(const char* point) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Hook();
  }
  if (hook) hook(point);
}

constexpr wchar_t kArchivePrefix[] = L"VeltrisDiagnosis-";
constexpr wchar_t kArchiveSuffix[] = L".7z";
// The archive is packed under this suffix in the collection folder and moved
// to its place only once it is whole.
constexpr wchar_t kPackingSuffix[] = L".part";

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t LittleEndian64(const unsigned char* p) {
  return static_cast<std::uint64_t>(LittleEndian32(p)) | static_cast<std::uint64_t>(LittleEndian32(p + 4)) << 32;
}

}  // namespace

bool IsWholeDiagnosisArchive(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (HasLinkOnPath(path) || !platform::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  HANDLE file = platform::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  unsigned char header[32] = {};
  DWORD got = 0;
  const bool read = platform::ReadFile(file, header, sizeof(header), &got, nullptr) && got == sizeof(header);
  platform::CloseHandle(file);
  if (!read) return false;
  // The start header: the signature, the version, then the CRC of the 20
  // bytes that place the end header. The kit writes it last, once the
  // archive is complete.
  static constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  if (std::memcmp(header, kSignature, sizeof(kSignature)) != 0) return false;
  if (Crc32Update(0, header + 12, 20) != LittleEndian32(header + 8)) return false;
  const std::uint64_t next_offset = LittleEndian64(header + 12);
  const std::uint64_t next_size = LittleEndian64(header + 20);
  if (next_size == 0 || next_offset > size || next_size > size) return false;
  return 32 + next_offset + next_size == size;
}

namespace {

// What an earlier collection cut off left in `temp_folder` (the product's
// temporary folder, or the person's, where earlier runs collected): the
// collection folder, with a partly packed archive, and archives that are not
// whole. Whole archives stay. In a folder users can change it goes only as
// the person could remove it. The caller keeps the collection folder for
// itself (both mutexes).
void RemoveLeftoversIn(const std::wstring& temp_folder) {
  const std::wstring folder = JoinPath(temp_folder, L"VeltrisDiagnosis");
  if (diagnosis::EntryKindOf(folder) != EntryKind::kMissing && RemoveTreeWhereItLies(folder)) {
    LOG("diagnosis folder of an earlier run removed");
  }
  std::vector<diagnosis::FolderEntry> entries;
  if (!diagnosis::ListFolder(temp_folder, &entries)) return;
  for (const auto& entry : entries) {
    const std::wstring name = diagnosis::LastComponent(entry.path);
    if (name.rfind(kArchivePrefix, 0) != 0) continue;
    if (!EndsWith(name, kArchiveSuffix) && !EndsWith(name, std::wstring(kArchiveSuffix) + kPackingSuffix)) continue;
    const bool whole =
        entry.kind == EntryKind::kFile && EndsWith(name, kArchiveSuffix) && IsWholeDiagnosisArchive(entry.path);
    if (whole) continue;
    if (RemoveTreeWhereItLies(entry.path)) LOG("broken diagnosis archive removed: {}", WideToUtf8(name));
  }
}

// Whether the collection folder may be used: no other process collects. On
// true the caller holds the named mutex until ReleaseNamedMutex.
bool TakeCollectionAcrossProcesses() {
  if (CreateNamedMutex(kCollectionMutexName, false)) {
    // A handle got while another process made the mutex in between is not
    // kept: this process collects nothing now and must not look busy later.
    ReleaseNamedMutex(kCollectionMutexName, false);
    LOG("another process collects a diagnosis");
    return false;
  }
  return true;
}


// The outcomes of the jobs StartDiagnosis started. Never destroyed: a
// detached job may settle its outcome while the process ends.
struct Outcomes {
  std::mutex mutex;  // guards last and unsettled
  // The job started last, whose collection WhenDiagnosisCollected waits for.
  std::shared_ptr<DiagnosisOutcome> last;
  // Every job not collected yet, whose hand-overs FinishDiagnosisJobs makes.
  std::vector<std::shared_ptr<DiagnosisOutcome>> unsettled;
};
Outcomes& JobOutcomes() {
  static Outcomes* outcomes = new Outcomes;
  return *outcomes;
}

// Packs the regular files lying directly in `folder` into the archive with
// the 7z kit over the engine library: the installed application's (reached
// through no user's link, and let through by the door), else the one in the
// install-resources folder, written there out of the program's resources
// when it is not that file already.
bool CompressCollection(const std::wstring& folder, const std::wstring& archive_path) {
  MultiInst& env = MultiInst::Instance();
  std::wstring library = JoinPath(env.ComponentVersionDir(kComponentApplication, false), L"7za.dll");
  const bool installed = diagnosis::EntryKindOf(library) == EntryKind::kFile && !HasLinkOnPath(library);
  // Held until the library is unloaded again: the install does not rewrite
  // the file meanwhile.
  std::lock_guard<std::mutex> engine_lock(EngineLibraryFileMutex());
  // The installed library only through the door: from a folder only
  // administrators can write, held, a sealed copy of its bytes loaded.
  // Anywhere else it may be any program's: the program's own is used.
  std::unique_ptr<bit7z::Bit7zLibrary> engine;
  if (installed) {
    try {
      engine = LoadTrustedEngine(library);
    } catch (const bit7z::BitException& e) {
      LOG("the installed 7za is not loaded for diagnosis, file path: {}, native code: {}, {}", WideToUtf8(library),
          e.code(), e.what());
    }
  }
  if (!engine) {
    const OwnTempFolder own = OwnTempSubDir(2);
    if (!own.ok()) {
      LOG("no temporary folder of the installer's own for 7za, diagnosis not packed: {}", own.cause);
      return false;
    }
    library = JoinPath(own.path, L"7za.dll");
  }
  // What is loaded otherwise is a sealed copy of the bytes checked against
  // the program's resource in the temporary folder, made through a handle
  // that holds the file until the load returned.
  HeldFileCopy engine_file;
  auto check = [&library, &engine_file] {
    return CheckResourceFile(nullptr, MAKEINTRESOURCEW(kEngineLibraryResource), library, L"CUSTOM", &engine_file);
  };
  if (!engine && check() != 0) {
    DWORD error = ExtractResourceToFile(nullptr, MAKEINTRESOURCEW(kEngineLibraryResource), library, L"CUSTOM");
    // What is loaded is what was just written.
    if (error == 0) error = check();
    if (error != 0) {
      LOG("release 7za for diagnosis fail, file path: {}, native code: {}", WideToUtf8(library), error);
      return false;
    }
    LOG("release 7za for diagnosis, file path: {}", WideToUtf8(library));
  }
  std::vector<diagnosis::FolderEntry> entries;
  std::vector<std::wstring> files;
  std::uint64_t total = 0;
  if (diagnosis::ListFolder(folder, &entries)) {
    for (const auto& entry : entries) {
      if (entry.kind != EntryKind::kFile) continue;
      files.push_back(entry.path);
      total += entry.size;
    }
  }
  try {
    if (!engine) engine = LoadEngineFromCopy(engine_file, library);
    engine_file.Reset();  // the load returned
    bit7z::BitCompressor compressor(*engine, bit7z::BitFormat::SevenZip);
    // The end of the process stops the packing, also once all is read and
    // the kit's coders compress it (they ask between their steps); the kit
    // removes what it wrote. The kit calls one call at a time.
    bool read_whole = false;
    compressor.setProgressCallback([total, &read_whole](std::uint64_t read) {
      RunHook(read_whole ? "compressing" : "packing");
      if (read >= total) read_whole = true;
      return !Abandoned();
    });
    compressor.compress(files, archive_path);
    return true;
  } catch (const std::exception& e) {
    LOG("compress diagnosis fail, {}", e.what());
    return false;
  }
}

// Hands the job's outcome to whoever waits for it; only the first call
// for an outcome does, and returns true.
bool Settle(const std::shared_ptr<DiagnosisOutcome>& outcome, std::optional<std::string> remote_path) {
  std::lock_guard<std::mutex> handing(outcome->handing);
  std::vector<std::function<void(const std::optional<std::string>&)>> waiting;
  {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    if (outcome->collected) return false;
    outcome->collected = true;
    outcome->remote_path = std::move(remote_path);
    waiting.swap(outcome->waiting);
  }
  // The path is not written again once collected is set.
  for (auto& hand_over : waiting) hand_over(outcome->remote_path);
  // Only now: until its hand-overs have run, the end of the process
  // (FinishDiagnosisJobs) finds the outcome and waits for them.
  {
    Outcomes& outcomes = JobOutcomes();
    std::lock_guard<std::mutex> lock(outcomes.mutex);
    std::erase(outcomes.unsettled, outcome);
  }
  return true;
}

}  // namespace

std::string MakeDiagnosisDate() {
  struct tm local {};
  const long long seconds = NowSince1970() / 10000000LL;
  if (!platform::LocalTimeFromUnix(seconds, &local)) return std::string();
  char text[32] = {};
  std::strftime(text, sizeof(text), "%Y/%m/%d", &local);
  return text;
}

std::string MakeDiagnosisRemotePath(const std::string& time_stamp) {
  return fmt::format("veltris/diagnosis/{}/{}/{}.7z", MakeDiagnosisDate(), LumvarClient::LumvarDeviceId(), time_stamp);
}

std::string StartDiagnosis() {
  const std::int64_t now = NowSince1970();
  if (static_cast<std::int32_t>((now - g_last_start_time.load()) / kStartInterval) <= 0) {
    // Less than a minute since the last job: a path under which nothing arrives.
    return MakeDiagnosisRemotePath(std::to_string(NowSince1970()));
  }
  const std::int64_t start = NowSince1970();
  g_last_start_time.store(start);
  const std::string time_stamp = std::to_string(start);
  const std::string remote_path = MakeDiagnosisRemotePath(time_stamp);
  const OwnTempFolder temp = OwnTempSubDir(0);
  const std::wstring archive_path =
      temp.ok() ? JoinPath(temp.path, fmt::format(L"{}-{}.7z", L"VeltrisDiagnosis", Utf8ToWide(time_stamp)))
                : std::wstring();

  auto outcome = std::make_shared<DiagnosisOutcome>();
  {
    Outcomes& outcomes = JobOutcomes();
    std::lock_guard<std::mutex> lock(outcomes.mutex);
    outcomes.last = outcome;
    outcomes.unsettled.push_back(outcome);
  }
  if (!temp.ok()) {
    LOG("diagnosis not collected: {}", temp.cause);
    Settle(outcome, std::nullopt);
    return remote_path;
  }
  auto* job = new DiagnosisJob{remote_path, archive_path, outcome};
  RunningJobs& jobs = Jobs();
  {
    std::lock_guard<std::mutex> lock(jobs.mutex);
    ++jobs.count;
  }
  try {
    std::thread([job] {
      DiagnosisThreadProc(job);
      RunningJobs& jobs = Jobs();
      std::lock_guard<std::mutex> lock(jobs.mutex);
      --jobs.count;
      jobs.done.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    LOG("start diagnosis thread fail, {}", e.what());
    delete job;
    Settle(outcome, std::nullopt);
    std::lock_guard<std::mutex> lock(jobs.mutex);
    --jobs.count;
    jobs.done.notify_all();
  }
  return remote_path;
}

void WhenDiagnosisCollected(std::function<void(const std::optional<std::string>& remote_path)> hand_over) {
  std::shared_ptr<DiagnosisOutcome> outcome;
  {
    Outcomes& outcomes = JobOutcomes();
    std::lock_guard<std::mutex> lock(outcomes.mutex);
    outcome = outcomes.last;
  }
  if (!outcome) {
    hand_over(std::nullopt);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(outcome->mutex);
    if (!outcome->collected) {
      outcome->waiting.push_back(std::move(hand_over));
      return;
    }
  }
  hand_over(outcome->remote_path);
}

void DiagnosisThreadProc(DiagnosisJob* job) {
  std::unique_ptr<DiagnosisJob> owned(job);
  const bool written = Collect(owned->local_archive_path, {});
  if (!written) LOG("diagnosis archive not written, its path is not handed out");
  if (owned->outcome) {
    // The hand-overs may open a page in the shell from this thread.
    const HRESULT com = platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Settle(owned->outcome, written ? std::optional<std::string>(owned->remote_path) : std::nullopt);
    if (SUCCEEDED(com)) platform::CoUninitialize();
  }
  Upload(owned->remote_path, owned->local_archive_path);
}

bool Collect(const std::wstring& archive_path, const std::vector<std::wstring>& extra_files) {
  std::lock_guard<std::mutex> lock(CollectionMutex());
  CollectingScope collecting;
  if (Abandoned()) return false;
  // The archive's folder is the product's temporary folder, which a user can
  // write: a link anywhere on its way would send the removals below and the
  // copies elsewhere, so nothing is collected then.
  const std::wstring parent = diagnosis::ParentPath(archive_path);
  if (parent.empty() || HasLinkOnPath(parent)) {
    LOG("diagnosis folder is a link, nothing collected");
    return false;
  }
  if (!TakeCollectionAcrossProcesses()) return false;
  struct Release {
    ~Release() { ReleaseNamedMutex(kCollectionMutexName, false); }
  } release;
  RemoveTreeWhereItLies(archive_path);
  RemoveLeftoversIn(parent);
  const std::wstring folder = JoinPath(parent, L"VeltrisDiagnosis");
  RemoveTreeWhereItLies(folder);
  if (!diagnosis::CreateFolders(folder) || HasLinkOnPath(folder)) {
    LOG("diagnosis folder cannot be made, nothing collected");
    return false;
  }

  WriteDiagnosisLog(folder);
  if (CutOffByTheEnd(folder)) return false;
  ExportEventLogs(folder);
  if (CutOffByTheEnd(folder)) return false;
  CollectSetupLogs(folder);
  if (CutOffByTheEnd(folder)) return false;
  MultiInst& env = MultiInst::Instance();
  CollectVersionLogs(env.ComponentDir(kComponentApplication, false), folder);
  CollectOrvilLogs(folder);
  CollectZynLogs(env.ComponentDir(kComponentApplication, false), folder);
  if (CutOffByTheEnd(folder)) return false;
  CollectFixedSources(folder);
  // The archive is packed in the collection folder under a name of its own
  // and takes its place only when whole: a collection cut off at any point
  // leaves no archive that cannot be read, and what it left goes with the
  // folder.
  const std::wstring packing = JoinPath(folder, diagnosis::LastComponent(archive_path) + kPackingSuffix);
  for (const std::wstring& extra : extra_files) {
    if (CutOffByTheEnd(folder)) return false;
    if (HasLinkOnPath(extra) || diagnosis::EntryKindOf(extra) != EntryKind::kFile) continue;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!platform::GetFileAttributesExW(extra.c_str(), GetFileExInfoStandard, &data)) continue;
    const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size >= kMaxExtraFileBytes) continue;
    const std::wstring target = JoinPath(folder, diagnosis::LastComponent(extra));
    if (target == packing) continue;
    platform::CopyFileW(extra.c_str(), target.c_str(), TRUE);
  }
  RunHook("collected");
  if (CutOffByTheEnd(folder)) return false;

  collecting.Packing();
  bool written = CompressCollection(folder, packing);
  {
    // Not once the end has cut the collection off: it is removing the
    // folder's files then, and the archive would name no upload.
    Ending& end = End();
    std::lock_guard<std::mutex> ending(end.mutex);
    if (written && end.abandoned) written = false;
    if (written) {
      ActAsPersonWhereUsersChange mover(archive_path);
      if (!mover.acting() || MoveOwnFile(packing, archive_path, 0) != ERROR_SUCCESS) {
        LOG("diagnosis archive cannot take its place");
        written = false;
      }
    }
  }
  RemoveTreeWhereItLies(folder);
  if (!written) RemoveTreeWhereItLies(archive_path);
  if (!written && Abandoned()) LOG("diagnosis cut off by the end while packing, its files removed");
  return written;
}

void RemoveDiagnosisLeftovers() {
  std::unique_lock<std::mutex> lock(CollectionMutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  // The installer's own temporary folder; for an elevated run also the
  // person's, where earlier runs collected.
  std::vector<std::wstring> folders;
  const std::wstring temp_folder = TempSubDir(0);
  if (!temp_folder.empty()) folders.push_back(temp_folder);
  const std::wstring user_temp = UserTempPath();
  if (platform::IsProcessElevated() && !user_temp.empty()) folders.push_back(user_temp + kProductTempFolder);
  if (!TakeCollectionAcrossProcesses()) return;
  for (const std::wstring& folder : folders) {
    if (!HasLinkOnPath(folder) && diagnosis::EntryKindOf(folder) == EntryKind::kFolder) RemoveLeftoversIn(folder);
  }
  ReleaseNamedMutex(kCollectionMutexName, false);
}

void SetDiagnosisCollectionHook(std::function<void(const char* point)> hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

void WaitUntilDiagnosisCutOff() {
  Ending& end = End();
  std::unique_lock<std::mutex> lock(end.mutex);
  end.changed.wait(lock, [&] { return end.abandoned; });
}

bool FinishDiagnosisJobs(DWORD ms) {
  bool done = WaitDiagnosisJobs(ms);
  if (!done) {
    // The end cuts the collections off: each removes what it wrote at its
    // next step, and is given a bounded time for it. A collection that packs
    // stops within a step of the kit's coders, wherever the packing is. A
    // step that outlasts the bound (one large copy, a read of the collection
    // that blocks) is left to the next diagnosis or install start, which
    // clears what it left.
    Ending& end = End();
    std::unique_lock<std::mutex> lock(end.mutex);
    end.abandoned = true;
    end.changed.notify_all();
    end.changed.wait_until(lock, platform::ScaledDeadline(kCutOffWaitMs), [&] { return end.collecting == 0; });
    if (end.collecting != 0) {
      LOG("diagnosis collection still running at the end ({} of {} packing), its files left to the next start",
          end.packing, end.collecting);
    }
  }
  std::vector<std::shared_ptr<DiagnosisOutcome>> unsettled;
  {
    Outcomes& outcomes = JobOutcomes();
    std::lock_guard<std::mutex> lock(outcomes.mutex);
    unsettled = outcomes.unsettled;
  }
  for (const auto& outcome : unsettled) {
    if (Settle(outcome, std::nullopt)) LOG("diagnosis not collected before the end, handed over without its archive");
  }
  if (!done) LOG("diagnosis still running at the end, not waited for any longer");
  return done;
}

bool WaitDiagnosisJobs(DWORD ms) {
  RunningJobs& jobs = Jobs();
  std::unique_lock<std::mutex> lock(jobs.mutex);
  if (ms == INFINITE) {
    jobs.done.wait(lock, [&] { return jobs.count == 0; });
    return true;
  }
  return jobs.done.wait_until(lock, platform::ScaledDeadline(ms), [&] { return jobs.count == 0; });
}
