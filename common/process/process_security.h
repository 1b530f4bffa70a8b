// The process's token: elevation and privileges.
#pragma once

#include <string>

// The token's TokenElevation is set.
bool IsProcessElevated();
// Enables or disables one privilege of the process token; failures are silent.
void SetPrivilege(bool enable, const std::wstring& privilege_name);
void DisablePrivilege(const std::wstring& privilege_name);

// Stops and deletes the virtualization probe's driver service "GET_VT" (both
// results ignored); true when the service could be opened.
bool RemoveGetVtService();
