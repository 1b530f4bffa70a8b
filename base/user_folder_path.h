// The shell's folder call by the rule of base/user_folders.h. It stands
// apart from those judgements because it makes a missing folder through the
// walk (base/path_walk.h), and the walk asks the judgements itself.
#pragma once

#include "platform/win_types.h"

// platform::SHGetFolderPathW by the rule of base/user_folders.h: `csidl`
// with its flags (CSIDL_FLAG_CREATE makes the folder), `path` of MAX_PATH
// characters.
HRESULT UserFolderPathW(int csidl, wchar_t* path);
