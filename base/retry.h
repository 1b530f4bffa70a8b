// A retry loop: calls an operation until it reports success, pausing a fixed
// time (on the machine's clock) after every failure.
#pragma once

#include <functional>

// True as soon as one call returns true; false when all `tries` calls failed
// (each failure, the last included, is followed by the pause). Tries of 0 or
// less return false without calling. Whatever the operation throws passes
// through; an empty operation throws std::bad_function_call.
bool RetryUntilSuccess(std::function<bool()> operation, int tries, int pause_ms);
