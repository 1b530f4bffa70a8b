// libcurl, loaded on a thread of its own from the first curl_global_init.
//
// libcurl brings some 28 libraries of its own (GnuTLS, Kerberos, LDAP, RTMP,
// SSH and others); linked with the program, the loader maps and relocates
// them, and runs their constructors, before `main`, on the path to the first
// request: about 9 ms of every start here. So nothing links libcurl: each
// curl_* function the tree calls is defined here, with the header's own
// declaration, and forwards to the library's function.
//
// The program's first call is curl_global_init, from its statics, long
// before its first request. That call starts loading the library
// ("libcurl.so.N", the soname the build found) on a detached thread and
// returns at once; the thread runs the library's own curl_global_init (as
// many times, with the same flags, as it was called meanwhile) right after
// loading it. Every other function waits until that is done, so the library
// is initialised before any other call, as libcurl asks, and a
// curl_global_cleanup is always paired with an init that really ran. Where
// no thread can be made, the call that would have started one loads the
// library itself. Once loaded, calls go straight to the library; the first
// call of each function looks it up once.
//
// The library is looked up through its own handle, so a call always reaches
// libcurl's definition, never one of these forwarders. A library that cannot
// be loaded (or initialised) ends the process with a message, as a missing
// library of the program's link would have stopped its start.
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/first_use_library.h"

#ifndef PLATFORM_LIBCURL_SONAME
#error "PLATFORM_LIBCURL_SONAME names the curl library to load"
#endif

namespace {

using platform::first_use::Fail;

constexpr char kLibrary[] = "the curl library";

// The loading's state. Never destroyed: the loading thread is detached, and
// calls can come from threads that outlive the statics.
struct Loader {
  std::mutex mutex;
  std::condition_variable loaded_signal;
  bool started = false;            // guarded by mutex: the loading thread runs
  std::vector<long> pending_inits;  // guarded by mutex: curl_global_init calls made before the load
  std::atomic<void*> library{nullptr};  // the handle, once loaded and initialised
};

Loader& State() {
  static Loader* const state = new Loader;
  return *state;
}

void LoadLibrary() {
  Loader& state = State();
  void* handle = platform::first_use::Open(PLATFORM_LIBCURL_SONAME, kLibrary);
  const auto init = reinterpret_cast<decltype(&::curl_global_init)>(
      platform::first_use::LookUp(handle, "curl_global_init", kLibrary));
  std::lock_guard<std::mutex> lock(state.mutex);
  for (long flags : state.pending_inits) {
    if (CURLcode rc = init(flags); rc != CURLE_OK) {
      // Not curl_easy_strerror: that forwarder waits for this very load.
      const std::string code = "CURLcode " + std::to_string(rc);
      Fail("cannot initialise the curl library", PLATFORM_LIBCURL_SONAME, code.c_str());
    }
  }
  state.pending_inits.clear();
  state.library.store(handle, std::memory_order_release);
  state.loaded_signal.notify_all();
}

// Starts the loading thread once. The caller holds the state's mutex. When
// no thread can be made, returns true: the caller loads the library itself,
// once it has let go of the mutex.
bool StartLoading(Loader& state) {
  if (state.started) return false;
  state.started = true;
  try {
    std::thread(LoadLibrary).detach();
  } catch (const std::system_error&) {
    return true;
  }
  return false;
}

void* Library() {
  Loader& state = State();
  if (void* handle = state.library.load(std::memory_order_acquire)) return handle;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (StartLoading(state)) {
    lock.unlock();
    LoadLibrary();
    lock.lock();
  }
  state.loaded_signal.wait(lock, [&] { return state.library.load(std::memory_order_relaxed) != nullptr; });
  return state.library.load(std::memory_order_relaxed);
}

template <typename Function>
Function Resolve(const char* name) {
  return reinterpret_cast<Function>(platform::first_use::LookUp(Library(), name, kLibrary));
}

}  // namespace

// The three functions that take a variable argument name an enum as their
// last fixed parameter, as the header declares them; the compiler warns that
// va_start after a promoted type is undefined in the language. On this ABI
// va_start only needs the count of fixed parameters, and the enum is passed
// as the int it is, as libcurl's own definitions rely on.
#pragma GCC diagnostic ignored "-Wvarargs"

extern "C" {

CURLcode curl_global_init(long flags) {
  Loader& state = State();
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.library.load(std::memory_order_relaxed) == nullptr) {
      state.pending_inits.push_back(flags);
      if (StartLoading(state)) {
        lock.unlock();
        LoadLibrary();
      }
      return CURLE_OK;
    }
  }
  static const auto real = Resolve<decltype(&::curl_global_init)>("curl_global_init");
  return real(flags);
}

VELTRIS_FIRST_USE_FORWARD(void, curl_global_cleanup, (void), ())
VELTRIS_FIRST_USE_FORWARD(void, curl_free, (void* p), (p))
VELTRIS_FIRST_USE_FORWARD(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text),
                          (list, text))
VELTRIS_FIRST_USE_FORWARD(void, curl_slist_free_all, (struct curl_slist * list), (list))

VELTRIS_FIRST_USE_FORWARD(CURL*, curl_easy_init, (void), ())
VELTRIS_FIRST_USE_FORWARD(CURLcode, curl_easy_perform, (CURL * curl), (curl))
VELTRIS_FIRST_USE_FORWARD(void, curl_easy_cleanup, (CURL * curl), (curl))
VELTRIS_FIRST_USE_FORWARD(void, curl_easy_reset, (CURL * curl), (curl))
VELTRIS_FIRST_USE_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code))
VELTRIS_FIRST_USE_FORWARD(CURLcode, curl_easy_recv, (CURL * curl, void* buffer, size_t buflen, size_t* n),
                          (curl, buffer, buflen, n))
VELTRIS_FIRST_USE_FORWARD(CURLcode, curl_easy_send, (CURL * curl, const void* buffer, size_t buflen, size_t* n),
                          (curl, buffer, buflen, n))

// The option's number tells its argument's type (CURLOPTTYPE_*): a long, a
// pointer (data, text, list, callback or blob) or a curl_off_t. The argument
// is read as that type and handed on as it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  static const auto real = Resolve<decltype(&::curl_easy_setopt)>("curl_easy_setopt");
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(curl, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = real(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

// Every CURLINFO takes a pointer to where its value goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  static const auto real = Resolve<decltype(&::curl_easy_getinfo)>("curl_easy_getinfo");
  va_list args;
  va_start(args, info);
  void* where = va_arg(args, void*);
  va_end(args);
  return real(curl, info, where);
}

VELTRIS_FIRST_USE_FORWARD(CURLSH*, curl_share_init, (void), ())
VELTRIS_FIRST_USE_FORWARD(CURLSHcode, curl_share_cleanup, (CURLSH * share), (share))

// What to share (or stop sharing) is an int (curl_lock_data); the lock
// functions and the user data are pointers.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  static const auto real = Resolve<decltype(&::curl_share_setopt)>("curl_share_setopt");
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = real(share, option, va_arg(args, int));
  } else {
    rc = real(share, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

VELTRIS_FIRST_USE_FORWARD(CURLM*, curl_multi_init, (void), ())
VELTRIS_FIRST_USE_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy))
VELTRIS_FIRST_USE_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy))
VELTRIS_FIRST_USE_FORWARD(CURLMcode, curl_multi_fdset,
                          (CURLM * multi, fd_set* read_fd_set, fd_set* write_fd_set, fd_set* exc_fd_set, int* max_fd),
                          (multi, read_fd_set, write_fd_set, exc_fd_set, max_fd))
VELTRIS_FIRST_USE_FORWARD(CURLMcode, curl_multi_wait,
                          (CURLM * multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                           int* ret),
                          (multi, extra_fds, extra_nfds, timeout_ms, ret))
VELTRIS_FIRST_USE_FORWARD(CURLMcode, curl_multi_poll,
                          (CURLM * multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                           int* ret),
                          (multi, extra_fds, extra_nfds, timeout_ms, ret))
VELTRIS_FIRST_USE_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi, int* running_handles),
                          (multi, running_handles))
VELTRIS_FIRST_USE_FORWARD(CURLMcode, curl_multi_timeout, (CURLM * multi, long* milliseconds), (multi, milliseconds))
VELTRIS_FIRST_USE_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* msgs_in_queue), (multi, msgs_in_queue))
VELTRIS_FIRST_USE_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
VELTRIS_FIRST_USE_FORWARD(const char*, curl_multi_strerror, (CURLMcode code), (code))

VELTRIS_FIRST_USE_FORWARD(curl_mime*, curl_mime_init, (CURL * easy), (easy))
VELTRIS_FIRST_USE_FORWARD(void, curl_mime_free, (curl_mime * mime), (mime))
VELTRIS_FIRST_USE_FORWARD(curl_mimepart*, curl_mime_addpart, (curl_mime * mime), (mime))
VELTRIS_FIRST_USE_FORWARD(CURLcode, curl_mime_name, (curl_mimepart * part, const char* name), (part, name))
VELTRIS_FIRST_USE_FORWARD(CURLcode, curl_mime_filename, (curl_mimepart * part, const char* filename), (part, filename))
VELTRIS_FIRST_USE_FORWARD(CURLcode, curl_mime_data, (curl_mimepart * part, const char* data, size_t datasize),
                          (part, data, datasize))

VELTRIS_FIRST_USE_FORWARD(CURLU*, curl_url, (void), ())
VELTRIS_FIRST_USE_FORWARD(void, curl_url_cleanup, (CURLU * handle), (handle))
VELTRIS_FIRST_USE_FORWARD(CURLUcode, curl_url_get, (CURLU * handle, CURLUPart what, char** part, unsigned int flags),
                          (handle, what, part, flags))
VELTRIS_FIRST_USE_FORWARD(CURLUcode, curl_url_set,
                          (CURLU * handle, CURLUPart what, const char* part, unsigned int flags),
                          (handle, what, part, flags))

}  // extern "C"
