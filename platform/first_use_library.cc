/*
 * Loads a shared library at run time and looks up its functions, ending the process with a message
 * on stderr when either step fails, so callers never receive a null handle or address.
 */
#include "platform/first_use_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform::first_use {

void Fail(const char* what, const char* name, const char* detail) {
  std::fprintf(stderr, "fatal: %s %s: %s\n", what, name, detail != nullptr ? detail : "unknown error");
  std::abort();
}

void* Open(const char* soname, const char* library) {
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at a
  // later call.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail(("cannot load " + std::string(library)).c_str(), soname, dlerror());
  return handle;
}

void* LookUp(void* handle, const char* name, const char* library) {
  void* address = dlsym(handle, name);
  if (address == nullptr) Fail((std::string(library) + " lacks").c_str(), name, dlerror());
  return address;
}

}  // namespace platform::first_use
