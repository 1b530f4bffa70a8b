// vdiag: the installer's diagnosis and feedback actions on a machine, as the
// feedback card will start them, for people and tests:
//
//   vdiag start [N]                  asks N times (default 1) for a diagnosis job
//                                    (collection, archive, upload) and prints each
//                                    remote path; within a minute only the first
//                                    starts one
//   vdiag feedback [--diagnosis]     opens the feedback page (in the shell journal),
//                                    with a diagnosis when asked
//   vdiag join LINK [--diagnosis]    opens a group-join link, with a diagnosis
//   vdiag collect ARCHIVE [FILE...]  writes a diagnosis archive at a Windows
//                                    path (no upload); exit 1 when none was written
//   vdiag describe                   prints the machine description
//   vdiag clean                      removes what cut-off collections left, as the
//                                    installer's start does
//
// --end-at POINT holds the first collection at a point of it ("collected":
// the files gathered, before packing; "packing": the archive partly
// written; "compressing": all of the collection read, the kit compressing
// it) and ends there, as the program's end cuts a long collection off:
// vdiag waits until the collection reaches the point, then ends with
// --wait 0 (or the --wait given). A collection that ends without reaching
// the point prints "collection never reached POINT". --block-at POINT does
// the same but the collection never goes on from the point, as one whose
// read of a file blocks: the end's bounded wait runs out and vdiag exits
// with the collection still under way.
//
// --repeat N does the feedback or join action N times in a row (as N clicks
// within a minute). After an action vdiag ends as the program does: it
// waits for the diagnosis jobs it started (with --wait SECONDS at most that
// long in machine time), makes what they have not handed over yet without
// an archive path, and prints "jobs done" or "jobs running". The archive
// lies in %TEMP%\Morvane\Veltris; the uploads go to the machine's upload
// host, the clipboard and the shell journal are the machine's own. Like the
// program, vdiag carries the engine library as its resource CUSTOM 103: a
// diagnosis on a machine where no install has written "7za.dll" yet writes
// it out of that.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/hex_text.h"
#include "base/logger.h"
#include "base/user_folders.h"
#include "common/env/multi_inst.h"
#include "platform/process.h"
#include "src/diagnosis/diagnosis.h"
#include "src/diagnosis/feedback.h"
#include "src/diagnosis/system_description.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: vdiag start [N] | feedback [--diagnosis] | join LINK [--diagnosis] | collect ARCHIVE [FILE...]"
               " | describe | clean  [--repeat N] [--wait SECONDS] [--end-at|--block-at collected|packing|compressing]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool with_diagnosis = false;
  long wait_seconds = -1;
  int repeat = 1;
  std::string end_at;
  bool block = false;  // the collection never goes on from end_at
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--diagnosis") {
      with_diagnosis = true;
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if ((a == "--end-at" || a == "--block-at") && i + 1 < argc) {
      end_at = argv[++i];
      block = a == "--block-at";
    } else if (a == "--wait" && i + 1 < argc) {
      wait_seconds = std::atol(argv[++i]);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return Usage();
  MultiInst::Instance().Init(L"Veltris");
  Logger::Instance().Init("vdiag", std::ios::app, LogTempPath(), kProductTempFolder);

  // The collection held at --end-at until the end cuts it off.
  std::mutex held_mutex;
  std::condition_variable held_cv;
  bool held = false;
  bool collection_over = false;  // the job's collection ended without the hold
  if (!end_at.empty()) {
    SetDiagnosisCollectionHook([&](const char* point) {
      if (end_at != point) return;
      {
        std::lock_guard<std::mutex> lock(held_mutex);
        if (held) return;
        held = true;
      }
      held_cv.notify_all();
      if (!block) {
        WaitUntilDiagnosisCutOff();
        return;
      }
      // A read that never returns: the process ends under it.
      std::promise<void> never;
      never.get_future().wait();
    });
    if (wait_seconds < 0) wait_seconds = 0;
  }

  int code = 0;
  const std::string& verb = args[0];
  if (verb == "start" && args.size() <= 2) {
    const int times = args.size() == 2 ? std::atoi(args[1].c_str()) : 1;
    for (int i = 0; i < times; ++i) std::printf("remote_path %s\n", StartDiagnosis().c_str());
  } else if (verb == "feedback" && args.size() == 1) {
    for (int i = 0; i < repeat; ++i) OpenFeedbackPage(with_diagnosis);
  } else if (verb == "join" && args.size() == 2) {
    for (int i = 0; i < repeat; ++i) OpenJoinGroupLink(args[1], with_diagnosis);
  } else if (verb == "collect" && args.size() >= 2) {
    std::vector<std::wstring> extra;
    for (std::size_t i = 2; i < args.size(); ++i) extra.push_back(Utf8ToWide(args[i]));
    const bool written = Collect(Utf8ToWide(args[1]), extra);
    std::printf("collected %d\n", written ? 1 : 0);
    code = written ? 0 : 1;
  } else if (verb == "clean" && args.size() == 1) {
    RemoveDiagnosisLeftovers();
  } else if (verb == "describe" && args.size() == 1) {
    for (const DescriptionItem& item : SystemDescription()) {
      std::printf("%s: %s\n", WideToUtf8(item.label).c_str(), WideToUtf8(item.value).c_str());
    }
  } else {
    return Usage();
  }
  std::fflush(stdout);
  if (!end_at.empty()) {
    WhenDiagnosisCollected([&](const std::optional<std::string>&) {
      std::lock_guard<std::mutex> lock(held_mutex);
      collection_over = true;
      held_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(held_mutex);
    held_cv.wait_for(lock, std::chrono::minutes(5), [&] { return held || collection_over; });
    if (!held) std::printf("collection never reached %s\n", end_at.c_str());
  }
  const bool done = FinishDiagnosisJobs(wait_seconds < 0 ? INFINITE : static_cast<DWORD>(wait_seconds * 1000));
  std::printf("jobs %s\n", done ? "done" : "running");
  std::fflush(stdout);
  Logger::Instance().Shutdown();
  // As the program ends: a job still running is not torn down under it.
  platform::ExitProcess(static_cast<UINT>(code));
}
