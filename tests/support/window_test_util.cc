/*
 * Builds test inputs by hand and drives the built vwin tool as a child process. MakeZip and
 * MakePng produce archive and image bytes in memory. Spawn starts vwin, optionally with its
 * standard output on a pipe; RunVwin drains that pipe fully, while HostProcess reads only the
 * first line as the handle. Events and WaitForEvent filter the window journal as it stands when
 * read.
 */
#include "tests/support/window_test_util.h"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "platform/window_journal.h"
#include "tests/support/temp_machine.h"

extern char** environ;

namespace windowtest {

// The whole archive must fit in the fixed 4 MiB buffer; libarchive sets `used` to the bytes it
// wrote, and only those are returned.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<char> buf(4 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK) throw std::runtime_error("zip");
  for (const auto& [name, bytes] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

namespace {

void PutBe32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A PNG chunk is the data length, then type and data, then a CRC-32 over type and data only; crc32
// seeded with 0 is zlib's starting value.
void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutBe32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string MakePng(int width, int height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBe32(ihdr, static_cast<uint32_t>(width));
  PutBe32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  PutChunk(png, "IHDR", ihdr);
  std::string raw;
  // Each row is a filter byte of 0 followed by four bytes per pixel, so width 3 and height 2 give
  // 2 × (1 + 12) = 26 raw bytes before compression.
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(static_cast<size_t>(width) * 4, '\x7f');
  }
  uLongf len = compressBound(raw.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(len);
  PutChunk(png, "IDAT", z);
  PutChunk(png, "IEND", "");
  return png;
}

namespace {

pid_t Spawn(const std::vector<std::string>& args, int* out_fd) {
  std::string exe = testsupport::BuiltProgram("tools/vwin").string();
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (out_fd != nullptr) {
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  }
  pid_t pid = -1;
  // Passing environ hands this process's environment to vwin, so the machine root exported by
  // TempMachine reaches the child.
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that reading the pipe sees end of file once the child
  // exits.
  if (out_fd != nullptr) {
    ::close(pipe_fds[1]);
    *out_fd = pipe_fds[0];
  }
  if (rc != 0) throw std::runtime_error("spawn vwin");
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  // -1 when waitpid fails or the child ended by a signal instead of exiting.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunVwin(const std::vector<std::string>& args, std::string* output) {
  if (output == nullptr) return Reap(Spawn(args, nullptr));
  int fd = -1;
  pid_t pid = Spawn(args, &fd);
  output->clear();
  char buffer[512];
  ssize_t n = 0;
  // Reads until end of file, retrying reads cut short by a signal; the pipe is drained before
  // reaping, so a child with much output is never left blocked on a full pipe.
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Reap(pid);
}

HostProcess::HostProcess(const std::string& window_class) {
  int fd = -1;
  pid_ = Spawn({"host", window_class}, &fd);
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') handle_.push_back(c);
  ::close(fd);
}

HostProcess::~HostProcess() { Kill(); }

void HostProcess::Kill() {
  // pid_ becomes -1 after reaping, so a second Kill or Wait does nothing and the destructor is
  // harmless after either.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap(pid_);
  pid_ = -1;
}

int HostProcess::Wait() {
  if (pid_ <= 0) return -1;
  int code = Reap(pid_);
  pid_ = -1;
  return code;
}

std::vector<nlohmann::json> Events(const std::string& event) {
  std::vector<nlohmann::json> out;
  for (auto& e : platform::ReadWindowJournal()) {
    if (e.value("event", "") == event) out.push_back(e);
  }
  return out;
}

// Rereads the whole journal every 5 ms until the steady-clock deadline; a zero limit returns false
// without reading.
bool WaitForEvent(const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& e : platform::ReadWindowJournal()) {
      if (match(e)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace windowtest
