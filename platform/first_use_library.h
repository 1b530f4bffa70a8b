// Libraries loaded on their first use instead of linked (libarchive, liblzma,
// libcurl: archive_library.cc, lzma_library.cc, curl_library.cc), so that the
// program's start does not map and relocate them. Each of those files
// defines the library's functions the tree calls, with the header's own
// declarations, as forwarders to the library's own, looked up through the
// library's handle. A library that cannot be loaded, or lacks a function,
// ends the process with a message, as a missing library of the program's
// link would have stopped its start.
#pragma once

namespace platform::first_use {

// Writes "fatal: WHAT NAME: DETAIL" and ends the process.
[[noreturn]] void Fail(const char* what, const char* name, const char* detail);

// Loads the library `soname` ("libNAME.so.N"); `library` names it in the
// message ("the archive library").
void* Open(const char* soname, const char* library);

// The address of `name` in a library Open loaded.
void* LookUp(void* handle, const char* name, const char* library);

}  // namespace platform::first_use

// Defines `name` as its header declares it (`params`; `args` their names) as
// a forwarder to the library's own function, looked up on its first call.
// The including file provides `template <typename Function> Function
// Resolve(const char* name)`, which waits for its library as it must.
#define VELTRIS_FIRST_USE_FORWARD(result, name, params, args)  \
  result name params {                                          \
    static const auto real = Resolve<decltype(&::name)>(#name); \
    return real args;                                           \
  }
