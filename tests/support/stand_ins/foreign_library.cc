// A library that is not the engine but looks like it (it exports
// "CreateObject"): loading it leaves the file "foreign-library-loaded" in the
// machine's root (VELTRIS_MACHINE), so that a test sees that foreign code
// ran, in whatever process loaded it.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void MarkLoaded() {
  const char* root = std::getenv("VELTRIS_MACHINE");
  if (root == nullptr) return;
  const std::string marker = std::string(root) + "/foreign-library-loaded";
  if (std::FILE* f = std::fopen(marker.c_str(), "a")) {
    std::fputs("loaded\n", f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int CreateObject(const void*, const void*, void** out) {
  if (out != nullptr) *out = nullptr;
  return 1;
}
