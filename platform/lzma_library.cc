// liblzma, loaded on its first use, as libarchive is (archive_library.cc):
// the kit's own LZMA2 decoding (seven_zip_blocks.cc) and its 7z writer
// (seven_zip_writer.cc) call it only when they unpack or pack. Each
// lzma_* function the tree calls is defined here with the header's own
// declaration and forwards to the library's ("liblzma.so.N", the soname the
// build found), looked up once through the library's own handle.
#include <lzma.h>

#include "platform/first_use_library.h"

#ifndef PLATFORM_LIBLZMA_SONAME
#error "PLATFORM_LIBLZMA_SONAME names the LZMA library to load"
#endif

namespace {

constexpr char kLibrary[] = "the LZMA library";

void* Library() {
  static void* const library = platform::first_use::Open(PLATFORM_LIBLZMA_SONAME, kLibrary);
  return library;
}

template <typename Function>
Function Resolve(const char* name) {
  return reinterpret_cast<Function>(platform::first_use::LookUp(Library(), name, kLibrary));
}

}  // namespace

extern "C" {

VELTRIS_FIRST_USE_FORWARD(lzma_ret, lzma_raw_decoder, (lzma_stream * strm, const lzma_filter* filters), (strm, filters))
VELTRIS_FIRST_USE_FORWARD(lzma_ret, lzma_code, (lzma_stream * strm, lzma_action action), (strm, action))
VELTRIS_FIRST_USE_FORWARD(void, lzma_end, (lzma_stream * strm), (strm))
VELTRIS_FIRST_USE_FORWARD(lzma_ret, lzma_raw_encoder, (lzma_stream * strm, const lzma_filter* filters), (strm, filters))
VELTRIS_FIRST_USE_FORWARD(lzma_bool, lzma_lzma_preset, (lzma_options_lzma * options, uint32_t preset), (options, preset))

}  // extern "C"
