// The store's UI library as an install laid it down: its digest recorded
// where only administrators can change it, and a repair's putting it back
// from the person's backup only when the bytes are the recorded ones. The
// install job records it; the repair restores it; start-up records one a
// product installed before the record was kept (the install and repair jobs
// share it through this unit, neither through the other).
#pragma once

#include <string>

// "veltris.bak" in the app-data folder; empty when the run uses no such
// folder of the person's.
std::wstring StoreUiDllBackupPath();

namespace store_ui::support {
// Records the SHA-256 of the store UI library in the version folder, as an
// install laid it down, under the application's HKLM key (only
// administrators can write it); without a library, removes the record.
// Whether a record was written.
bool RecordStoreUiDll();
// For a product installed before the record was kept: when this process is
// elevated, no record is there and the version folder holds a store UI
// library that is not empty in a folder only administrators can change
// (platform::OnlyAdministratorsCanChange, judged on the file held without
// write or delete sharing while it is read), records that library's digest
// as RecordStoreUiDll does. An empty library (what a repair without a backup
// makes) vouches for nothing and is not recorded. Whether a record was
// written.
bool RecordFoundStoreUiDll();
// Puts the backup's bytes in place of the store UI library (3 tries, 1
// second apart) when they are the recorded library's; a backup with other
// bytes (any program of the user can write it) or without a record is not
// used. Otherwise creates an empty library file (with its folder). Whether
// the library is there now.
bool RestoreStoreUiDll();
}  // namespace store_ui::support

