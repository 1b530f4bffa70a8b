/*
 * A named one-time flag stored as a REG_QWORD under the Mark sub-key of the product-data key in
 * HKCU. The key path is composed once, when the mark is constructed. IsSet reads the value with
 * default 0, and Set writes 1.
 */
#include "common/env/registry_mark.h"

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"

RegistryMark::RegistryMark(const std::wstring& name)
    : name_(name), key_(MultiInst::Instance().ComponentRegKey(kComponentProductData) + L"\\" + L"Mark") {}

bool RegistryMark::IsSet() const { return RegReadQword(HKEY_CURRENT_USER, key_, name_, 0) != 0; }

bool RegistryMark::Set() const { return RegWriteQword(HKEY_CURRENT_USER, key_, name_, 1); }
