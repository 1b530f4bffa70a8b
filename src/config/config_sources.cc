/*
 * Keeps one handed-over ConfigSources in a function-local static behind a mutex. Readers get a
 * copy, so a later SetConfigSources does not change sources already taken.
 */
#include "src/config/config_sources.h"

#include <mutex>

namespace {

struct HandedSources {
  std::mutex mutex;  // guards sources
  ConfigSources sources;
};

HandedSources& Handed() {
  static HandedSources handed;
  return handed;
}

}  // namespace

void SetConfigSources(ConfigSources sources) {
  std::lock_guard<std::mutex> lock(Handed().mutex);
  Handed().sources = std::move(sources);
}

ConfigSources CurrentConfigSources() {
  std::lock_guard<std::mutex> lock(Handed().mutex);
  return Handed().sources;
}
