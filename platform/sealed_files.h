// The host side of sealed copies (sealed_copy.h): a sealed copy is a file
// handle over a sealed memory file. Internal to the layer.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

namespace platform {

// The name every sealed copy's memory file carries: a program started from
// one has "/memfd:" + this name as its /proc/self/exe.
inline constexpr char kSealedCopyName[] = "veltris-sealed-copy";

// The memory file behind a sealed copy, or -1 with ERROR_INVALID_HANDLE set
// when `handle` is no sealed copy. The descriptor stays the handle's; it is
// close-on-exec.
int SealedCopyFd(HANDLE handle);

// Whether the sealed copy's bytes begin with `magic` (of `size` bytes).
bool SealedCopyStartsWith(int fd, const char* magic, std::size_t size);

}  // namespace platform
