/*
 * Keeps one process-wide skin archive pointer behind a mutex. The setter replaces it, and the
 * getter returns a shared copy that keeps its archive alive after a later replacement.
 */
#include "src/config/skin_archive.h"

#include <mutex>

namespace {

struct HandedArchive {
  std::mutex mutex;  // guards archive
  std::shared_ptr<const platform::SkinZip> archive;
};

HandedArchive& Handed() {
  static HandedArchive handed;
  return handed;
}

}  // namespace

void SetSkinArchive(std::shared_ptr<const platform::SkinZip> archive) {
  std::lock_guard<std::mutex> lock(Handed().mutex);
  Handed().archive = std::move(archive);
}

std::shared_ptr<const platform::SkinZip> SkinArchive() {
  std::lock_guard<std::mutex> lock(Handed().mutex);
  return Handed().archive;
}
