// Links on the installer's way, trusted by who could have made them: the
// walk that applies the rule to every file operation and the holds it makes
// (base/path_walk.h), the holds of the stores' database files
// (base/database_hold.h), and the installer's own roots with the places the
// administrators' links in them lead to (base/own_roots.h).
#pragma once

#include "base/database_hold.h"
#include "base/own_roots.h"
#include "base/path_walk.h"
