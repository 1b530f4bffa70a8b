/*
 * Ends the scope: closes an opened clipboard and frees any block still owned.
 */
#include "common/system/clipboard.h"

namespace base::clipboard {

ScopedClipboard::~ScopedClipboard() {
  if (opened) platform::CloseClipboard();
  if (memory != nullptr) platform::GlobalFree(memory);
}

}  // namespace base::clipboard
