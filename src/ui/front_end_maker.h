// The front ends as start-up asks for them.
#pragma once

#include <optional>

#include "src/app/entry.h"

// The silent front end for `silent`, else the installer window.
std::optional<FrontEnd> MakeFrontEnd(bool silent);
