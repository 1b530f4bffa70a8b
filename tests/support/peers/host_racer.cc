// A program on the host that races the installer for a file, with POSIX
// calls on host paths (no layer): it repeats one change until a stop file
// appears or a count of attempts is reached, then prints one summary line
//   host_racer ACTION attempts=N successes=M errors=E1,E2,...
// (distinct errno values of failed steps, first seen first, at most 8).
//
//   host_racer rename-over TARGET OTHER STOP COUNT
//       copies OTHER to TARGET.host and renames that over TARGET
//   host_racer write-in-place TARGET OTHER STOP COUNT
//       writes OTHER's bytes over TARGET from its start
//   host_racer swap-file-link TARGET OTHER STOP COUNT
//       renames TARGET aside, puts a symbolic link to OTHER in its place,
//       removes it and renames TARGET back
// COUNT 0 repeats until STOP exists.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Tally {
  unsigned long attempts = 0;
  unsigned long successes = 0;
  std::vector<int> errors;

  bool Step(bool ok) {
    if (ok) return true;
    const int e = errno;
    bool seen = false;
    for (int k : errors) seen = seen || k == e;
    if (!seen && errors.size() < 8) errors.push_back(e);
    return false;
  }
};

bool WriteFileAt(const std::string& path, const std::string& bytes, int flags) {
  int fd = ::open(path.c_str(), flags, 0755);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: host_racer ACTION TARGET OTHER STOP COUNT\n");
    return 2;
  }
  const std::string action = argv[1];
  const std::string target = argv[2];
  const std::string other = argv[3];
  const std::string stop = argv[4];
  const unsigned long count = std::strtoul(argv[5], nullptr, 10);
  std::ifstream in(other, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (action != "rename-over" && action != "write-in-place" && action != "swap-file-link") {
    std::fprintf(stderr, "unknown action %s\n", action.c_str());
    return 2;
  }
  Tally t;
  struct stat st {};
  while ((count == 0 || t.attempts < count) && ::stat(stop.c_str(), &st) != 0) {
    ++t.attempts;
    bool ok = false;
    if (action == "rename-over") {
      const std::string staged = target + ".host";
      ok = t.Step(WriteFileAt(staged, bytes, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC)) &&
           t.Step(::rename(staged.c_str(), target.c_str()) == 0);
    } else if (action == "write-in-place") {
      ok = t.Step(WriteFileAt(target, bytes, O_WRONLY | O_CLOEXEC));
    } else {
      const std::string away = target + ".away";
      if (t.Step(::rename(target.c_str(), away.c_str()) == 0)) {
        ok = t.Step(::symlink(other.c_str(), target.c_str()) == 0);
        ok = t.Step(::unlink(target.c_str()) == 0) && ok;
        ok = t.Step(::rename(away.c_str(), target.c_str()) == 0) && ok;
      }
    }
    if (ok) ++t.successes;
  }
  std::string line = "host_racer " + action + " attempts=" + std::to_string(t.attempts) +
                     " successes=" + std::to_string(t.successes) + " errors=";
  for (size_t k = 0; k < t.errors.size(); ++k) line += (k ? "," : "") + std::to_string(t.errors[k]);
  std::printf("%s\n", line.c_str());
  return 0;
}
