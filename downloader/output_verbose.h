// Every diagnostic line of the downloader goes through OutputVerbose to the
// optional verbose callback; nothing is written to any log.
#pragma once

#include "downloader/options.h"

namespace rill {

void OutputVerbose(const VerboseCallback& callback, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace rill
