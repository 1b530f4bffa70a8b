// The C run-time environment of the process: the variables that libraries
// of the process read for themselves (libcurl's proxy variables, say), apart
// from the Windows environment of environment.h.
#pragma once

namespace platform {

// As the run-time's _putenv: "NAME=value" sets a variable, "NAME=" removes
// it. Names compare without regard to case, as Windows compares them, so a
// removal takes every spelling of the name ("http_proxy" and "HTTP_PROXY").
// Returns 0, or -1 for a text without "=" or with an empty name. Changing
// the environment is not safe while other threads read it: call it during
// start-up.
int _putenv(const char* assignment);

}  // namespace platform
