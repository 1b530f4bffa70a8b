// libarchive, loaded on its first use.
//
// The program needs the archive library only when it unpacks (components,
// the skin, a newer installer's images); linked with the program, it and the
// libraries it brings (XML, ICU, the compressors) would be mapped and
// relocated by every start, before the first request: about 4 ms of page
// faults on each run. So nothing links libarchive: each archive_* function the
// tree calls is defined here, with the header's own declaration, and forwards
// to the library's function, which the first call of any of them loads
// ("libarchive.so.N", the soname the build found) and looks up once.
//
// The library is looked up through its own handle, so a call always reaches
// libarchive's definition, never one of these forwarders. A library that
// cannot be loaded ends the process with a message, as a missing library of
// the program's link would have stopped its start.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>

#include "platform/first_use_library.h"

#ifndef PLATFORM_LIBARCHIVE_SONAME
#error "PLATFORM_LIBARCHIVE_SONAME names the archive library to load"
#endif

namespace {

constexpr char kLibrary[] = "the archive library";

void* Library() {
  static void* const library = platform::first_use::Open(PLATFORM_LIBARCHIVE_SONAME, kLibrary);
  return library;
}

template <typename Function>
Function Resolve(const char* name) {
  return reinterpret_cast<Function>(platform::first_use::LookUp(Library(), name, kLibrary));
}

}  // namespace

extern "C" {

VELTRIS_FIRST_USE_FORWARD(struct archive*, archive_read_new, (void), ())
VELTRIS_FIRST_USE_FORWARD(int, archive_read_free, (struct archive * a), (a))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_support_format_7zip, (struct archive * a), (a))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_support_format_zip, (struct archive * a), (a))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_set_callback_data, (struct archive * a, void* data), (a, data))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_set_read_callback, (struct archive * a, archive_read_callback* cb),
                          (a, cb))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_set_seek_callback, (struct archive * a, archive_seek_callback* cb),
                          (a, cb))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_set_skip_callback, (struct archive * a, archive_skip_callback* cb),
                          (a, cb))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_open1, (struct archive * a), (a))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_open_memory, (struct archive * a, const void* buff, size_t size),
                          (a, buff, size))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_next_header, (struct archive * a, struct archive_entry** entry), (a, entry))
VELTRIS_FIRST_USE_FORWARD(la_ssize_t, archive_read_data, (struct archive * a, void* buff, size_t size), (a, buff, size))
VELTRIS_FIRST_USE_FORWARD(int, archive_read_data_block,
                          (struct archive * a, const void** buff, size_t* size, la_int64_t* offset),
                          (a, buff, size, offset))

VELTRIS_FIRST_USE_FORWARD(struct archive*, archive_write_new, (void), ())
VELTRIS_FIRST_USE_FORWARD(int, archive_write_free, (struct archive * a), (a))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_close, (struct archive * a), (a))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_set_format_7zip, (struct archive * a), (a))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_set_format_zip, (struct archive * a), (a))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_set_format_option,
                          (struct archive * a, const char* m, const char* o, const char* v), (a, m, o, v))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_set_bytes_per_block, (struct archive * a, int bytes_per_block),
                          (a, bytes_per_block))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_open,
                          (struct archive * a, void* data, archive_open_callback* open, archive_write_callback* write,
                           archive_close_callback* close),
                          (a, data, open, write, close))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_open_filename, (struct archive * a, const char* file), (a, file))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_open_memory,
                          (struct archive * a, void* buffer, size_t buffer_size, size_t* used),
                          (a, buffer, buffer_size, used))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_header, (struct archive * a, struct archive_entry* entry), (a, entry))
VELTRIS_FIRST_USE_FORWARD(la_ssize_t, archive_write_data, (struct archive * a, const void* buff, size_t size),
                          (a, buff, size))
VELTRIS_FIRST_USE_FORWARD(int, archive_write_finish_entry, (struct archive * a), (a))

VELTRIS_FIRST_USE_FORWARD(const char*, archive_error_string, (struct archive * a), (a))

VELTRIS_FIRST_USE_FORWARD(struct archive_entry*, archive_entry_new, (void), ())
VELTRIS_FIRST_USE_FORWARD(void, archive_entry_free, (struct archive_entry * e), (e))
VELTRIS_FIRST_USE_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
VELTRIS_FIRST_USE_FORWARD(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))
VELTRIS_FIRST_USE_FORWARD(const char*, archive_entry_hardlink, (struct archive_entry * e), (e))
VELTRIS_FIRST_USE_FORWARD(int, archive_entry_is_encrypted, (struct archive_entry * e), (e))
VELTRIS_FIRST_USE_FORWARD(const char*, archive_entry_pathname, (struct archive_entry * e), (e))
VELTRIS_FIRST_USE_FORWARD(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e))
VELTRIS_FIRST_USE_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
VELTRIS_FIRST_USE_FORWARD(int, archive_entry_size_is_set, (struct archive_entry * e), (e))
VELTRIS_FIRST_USE_FORWARD(void, archive_entry_set_filetype, (struct archive_entry * e, unsigned int type), (e, type))
VELTRIS_FIRST_USE_FORWARD(void, archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T perm), (e, perm))
VELTRIS_FIRST_USE_FORWARD(void, archive_entry_set_mtime, (struct archive_entry * e, time_t seconds, long nanoseconds),
                          (e, seconds, nanoseconds))
VELTRIS_FIRST_USE_FORWARD(void, archive_entry_set_size, (struct archive_entry * e, la_int64_t size), (e, size))
VELTRIS_FIRST_USE_FORWARD(void, archive_entry_set_pathname, (struct archive_entry * e, const char* name), (e, name))
VELTRIS_FIRST_USE_FORWARD(void, archive_entry_set_pathname_utf8, (struct archive_entry * e, const char* name),
                          (e, name))
VELTRIS_FIRST_USE_FORWARD(void, archive_entry_set_symlink, (struct archive_entry * e, const char* target),
                          (e, target))

// The one function that takes a format: the text is made here and handed on
// whole.
void archive_set_error(struct archive* a, int error, const char* format, ...) {
  static const auto real = Resolve<decltype(&::archive_set_error)>("archive_set_error");
  if (format == nullptr) {
    real(a, error, nullptr);  // clears the message
    return;
  }
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  real(a, error, "%s", text);
}

}  // extern "C"

#undef VELTRIS_ARCHIVE_FORWARD
