// The front ends as start-up asks for them.
#pragma once

#include <optional>

#include "src/app/entry.h"

// The silent front end for `silent`; the window front end is not part of
// this program yet (nothing).
std::optional<FrontEnd> MakeFrontEnd(bool silent);
