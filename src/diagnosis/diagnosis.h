// A diagnosis job: the installer's and the product's logs, the Windows event
// logs of the last 72 hours and "diagnosis.log" packed into one 7z archive
// in the product's temporary folder, then uploaded under a remote path that
// carries the date, the device id and the job's time stamp.
//
// StartDiagnosis starts at most one job per 60 seconds, each on a detached
// thread of its own, and returns at once the remote path (of the job it
// started, or a fresh one under which no archive will arrive). The
// collection folder beside the archive serves one collection at a time: a
// job that starts while another still collects waits for it.
//
// What support is told about a job waits for its collection
// (WhenDiagnosisCollected): a remote path goes out only once its archive is
// written. The engine library the archive needs is written out of the
// program's resources when it is not there yet. At its end the process
// gives its jobs a bounded time and makes the hand-overs still waiting with
// what is known (FinishDiagnosisJobs), so that none is lost.
//
// The archive is packed in the collection folder and moved to its place
// only when whole, so no archive that cannot be read is ever left at an
// archive's name, handed over or uploaded. A collection that the end of the
// process cuts off removes what it wrote, before the process ends when it
// was packing (the packing stops within a step of the kit's coders, the
// compression included) and the end's bounded wait sees it done; what a
// collection still in a step at the end of that wait, or a process that
// ended harder, left (the collection folder, or a broken archive of an
// older program) is removed by the next collection and at the installer's
// start (RemoveDiagnosisLeftovers). Across processes of the user the collection
// folder serves one collection at a time: a job finds it taken by another
// process collects nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_types.h"

struct DiagnosisOutcome;

struct DiagnosisJob {
  std::string remote_path;
  std::wstring local_archive_path;
  // Where the job's hand-overs wait for its collection.
  std::shared_ptr<DiagnosisOutcome> outcome;
};

// Calls `hand_over` once with what support may be told of the job that
// StartDiagnosis started last: its remote path when its archive was written,
// nothing when none could be written, no job was started in this process, or
// the process ends before the collection (FinishDiagnosisJobs). It runs on
// the job's thread when the collection ends, at once on the calling thread
// when it has ended already, or on the thread that finishes the jobs.
void WhenDiagnosisCollected(std::function<void(const std::optional<std::string>& remote_path)> hand_over);

// The remote path of a new job; starts the job unless one started less than
// 60 seconds ago. Never fails towards its caller.
std::string StartDiagnosis();

// "veltris/diagnosis/<local date>/<device id>/<time stamp>.7z".
std::string MakeDiagnosisRemotePath(const std::string& time_stamp);
// The current local date as "YYYY/MM/DD".
std::string MakeDiagnosisDate();

// The job's thread: collects, uploads, and frees the job.
void DiagnosisThreadProc(DiagnosisJob* job);

// Writes the archive at `archive_path` from the collection, adding each
// existing regular file of `extra_files` smaller than 50 MiB; true when the
// archive was written. The collection folder is removed again either way,
// and nothing is left at `archive_path` when no whole archive was written.
// Leftovers of an earlier collection beside the archive go first.
bool Collect(const std::wstring& archive_path, const std::vector<std::wstring>& extra_files);

// Removes what cut-off collections left in the product's temporary folder:
// the collection folder and every "VeltrisDiagnosis-*.7z" that is not a
// whole archive (and packing leftovers). Whole archives stay. Does nothing
// while a collection of this or another process runs.
void RemoveDiagnosisLeftovers();

// Whether the file is a whole 7z archive as the kit writes one: its start
// header, written last, is complete and places the end header at the
// file's end. Reads the 32 bytes of the header only.
bool IsWholeDiagnosisArchive(const std::wstring& path);

// For tests (tools/vdiag): `hook` is called at the named points of every
// collection: "collected" (the files are in the collection folder, packing
// comes next), "packing" (each time the kit has read a piece of the
// collection) and "compressing" (each time the kit asks again once it has
// read all of it, between the steps of its coders). An empty hook removes
// it.
void SetDiagnosisCollectionHook(std::function<void(const char* point)> hook);
// Blocks until the end of the process cuts the collections off
// (FinishDiagnosisJobs whose wait ran out). For a hook that holds a
// collection until then.
void WaitUntilDiagnosisCutOff();

// Waits until no diagnosis job runs, at most `ms` machine milliseconds
// (INFINITE: without limit); true when none runs.
bool WaitDiagnosisJobs(DWORD ms);

// At the end of the process: waits for the running jobs (collection and
// upload) as WaitDiagnosisJobs does; when they outlast that, cuts the
// collections off (each removes what it wrote, and no later one starts) and
// waits for them to do so, at most 10 s of machine time (a packing stops
// within a step of the kit's coders; a copy, an export or a read that
// blocks may not): what outlasts that is left to the next start
// (RemoveDiagnosisLeftovers). Then makes every
// hand-over still waiting for a collection without an archive path, on the
// calling thread (one under way on a job's thread is waited for). True when
// no job runs.
bool FinishDiagnosisJobs(DWORD ms);
