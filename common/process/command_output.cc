/*
 * Runs a program by its full path with its output sent to a pipe and collects that output. It uses
 * this to keep the mainboard maker WMIC reports in a process-wide string, which
 * QueryBoardManufacturer fills and BoardManufacturer reads.
 */
#include "common/process/command_output.h"

#include <cstring>
#include <mutex>

#include "base/hex_text.h"
#include "base/scoped_handle.h"
#include "common/process/command_builder.h"
#include "common/process/trusted_start.h"
#include "platform/handles.h"
#include "platform/known_folders.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

std::string& MakerText() {
  static std::string text;
  return text;
}

}  // namespace

std::string RunCommandCaptureOutput(const std::string& command_line, const char* application) {
  // Only a program named by its full path, through the door.
  if (application == nullptr) return std::string();
  SECURITY_ATTRIBUTES inheritable;
  inheritable.bInheritHandle = TRUE;
  ScopedHandle read_end;
  ScopedHandle write_end;
  if (!platform::CreatePipe(read_end.receive(), write_end.receive(), &inheritable, 0)) return std::string();
  const std::wstring program = platform::MultiByteToWide(application);
  ScopedHandle child(LaunchWithOutput(program, platform::MultiByteToWide(command_line), write_end.get()));
  if (!child) return std::string();
  std::string output;
  for (;;) {
    // Waits up to 50 ms and then drains whatever the pipe holds. The drain after the wait that
    // ends the loop picks up output written just before the child exited.
    const DWORD waited = platform::WaitForSingleObject(child.get(), 50);
    for (;;) {
      DWORD available = 0;
      if (!platform::PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
      char chunk[1024] = {};
      DWORD got = 0;
      if (!platform::ReadPipe(read_end.get(), chunk, 1023, &got) || got == 0) break;
      output.append(chunk, strnlen(chunk, got));
    }
    if (waited != WAIT_TIMEOUT) break;
  }
  return output;
}

void QueryBoardManufacturer() {
  wchar_t system[MAX_PATH] = {};
  const UINT length = platform::GetSystemDirectoryW(system, MAX_PATH);
  // Falls back to the usual folder when the call fails (0) or the path does not fit the buffer.
  const std::wstring folder = length == 0 || length >= MAX_PATH ? std::wstring(L"C:\\Windows\\System32")
                                                                 : std::wstring(system, length);
  // System32's WMIC by its full path; the command line stays the usual one.
  const std::string program = WideToAnsi(folder + L"\\wbem\\WMIC.exe");
  std::string text = RunCommandCaptureOutput("wmic BaseBoard get Manufacturer", program.c_str());
  // For output such as "Manufacturer  \r\nAB C  \r\n", these removals give "ManufacturerABC", and
  // StripManufacturerWord then leaves "ABC".
  text = RemoveAll(text, "\r");
  text = RemoveAll(text, "\n");
  text = RemoveAll(text, " ");
  MakerText() = text;
  StripManufacturerWord();
}

void StripManufacturerWord() { MakerText() = RemoveAll(MakerText(), "Manufacturer"); }

std::string BoardManufacturer() { return MakerText(); }

std::string RemoveAll(const std::string& text, const std::string& part) {
  // An empty part gives back an unchanged copy.
  if (part.empty()) return text;
  return ReplaceAllNarrow(text, part, "");
}
