// The device id the service requests carry. It comes from the report SDK,
// which builds on this library, so the process names its source once at
// start; until it does, the id is empty.
#pragma once

#include <functional>
#include <string>

void SetDeviceIdSource(std::function<std::string()> source);

// The id from the source, or empty text when none is set.
std::string DeviceId();
