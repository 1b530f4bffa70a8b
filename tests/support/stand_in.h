// Stand-in programs for tests: small programs placed at Windows paths of a
// test machine, named like the Windows programs they stand in for.
//
// A stand-in script ("#!/bin/sh") records, each time it runs, its arguments
// (as the layer split its Windows command line), the Windows image path and
// command line the layer gave it, its working folder, its not-elevated mark
// and its process id, then optionally prints a text, sleeps, stays alive, and
// exits with a chosen code (codes above 255 reach the starter through the
// layer's exit file). The record lies beside the script on the host
// ("<script>.record") and is replaced atomically on each run.
//
//   testsupport::StandInOptions options;
//   options.exit_code = 7;
//   auto script = testsupport::PlaceStandIn(machine, L"C:\\Setup\\Setup.exe", options);
//   ... start C:\Setup\Setup.exe through the layer, wait for it ...
//   auto record = testsupport::ReadStandInRecord(script);  // record->argv, ->cwd ...
//
// A stand-in that should be found running ("VeltrisStore.exe") uses
// `stay_alive`: it lives until it is terminated or its machine folder is
// removed, so a failing test leaves nothing behind for long.
//
// Built programs (tests/stand_ins: `platform_probe`, the stand-in shared
// object) are placed with PlaceBuiltFile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/win_types.h"
#include "tests/support/temp_machine.h"

namespace testsupport {

struct StandInOptions {
  unsigned exit_code = 0;
  std::string stdout_text;  // printed to standard output, as is
  int sleep_ms = 0;         // real milliseconds before exiting
  bool stay_alive = false;  // until terminated (or the machine is removed)
};

// Writes the script at `windows_path` and returns its host path.
std::filesystem::path PlaceStandIn(const TempMachine& machine, std::wstring_view windows_path,
                                   const StandInOptions& options = {});

struct StandInRecord {
  std::vector<std::string> arguments;  // without the program name
  std::string image_path;              // the Windows image path it was given
  std::string command_line;            // the Windows command line it was given
  std::filesystem::path cwd;           // host working folder (canonical)
  bool not_elevated = false;
  std::string machine_root;
  int process_id = 0;
};

// The last run's record, or nothing when the stand-in has not run yet.
std::optional<StandInRecord> ReadStandInRecord(const std::filesystem::path& script);

// The record of a stand-in that runs on its own (started by a program that
// does not wait for it): waits up to `seconds` for its first record.
std::optional<StandInRecord> WaitForStandInRecord(const std::filesystem::path& script, int seconds = 30);

// Runs the built `platform_probe` with `args` (a shell command line's
// arguments) on the current machine to its end; `output` gets all it
// printed, standard error included. Its exit status as pclose gives it (0
// when it returned 0).
int RunPlatformProbe(const std::string& args, std::string* output);

// Copies a file built by this project (BuiltProgram("stand_ins/...")) to a
// Windows path of the machine, executable, and returns its host path.
std::filesystem::path PlaceBuiltFile(const TempMachine& machine, std::wstring_view windows_path,
                                     const std::string& built_relative);

// Starts the program at `program` (a Windows path of the current machine)
// through the layer with each of `args` quoted, as `elevation` says, waits
// for it and gives its exit code; 0xFFFFFFFF (and a test failure) when it
// could not start.
DWORD RunChildProgram(platform::ChildElevation elevation, const std::wstring& program,
                      const std::vector<std::wstring>& args);

}  // namespace testsupport
