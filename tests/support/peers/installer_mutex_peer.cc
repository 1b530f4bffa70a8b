// A second installer for the mutex tests: takes an installer mutex the way
// start-up does, prints what it found, and keeps it until killed.
//
//   installer_mutex_peer CHANNEL ACTION ELEVATED   AcquireInstallerMutex
//   installer_mutex_peer installing                the "installing" marker
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/process/named_mutex.h"

int main(int argc, char** argv) {
  bool exists = false;
  if (argc == 2 && std::string(argv[1]) == "installing") {
    exists = CreateNamedMutex(InstallingMutexName(), true);
  } else if (argc == 4) {
    exists = AcquireInstallerMutex(std::strtoull(argv[1], nullptr, 10), std::atoi(argv[2]), std::atoi(argv[3]) != 0);
  } else {
    std::fprintf(stderr, "usage: installer_mutex_peer CHANNEL ACTION ELEVATED | installing\n");
    return 2;
  }
  std::printf("exists %d\n", exists ? 1 : 0);
  std::fflush(stdout);
  for (;;) ::pause();
}
