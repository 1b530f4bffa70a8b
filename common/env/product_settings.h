// Product-wide settings kept in the registry under the product key: the
// client type, the store's launch time, the SDK download result, the Env
// values and the stored identifiers.
#pragma once

#include <cstdint>
#include <string>

std::int32_t GetClientType();
bool SetClientType(std::int32_t client_type);
std::uint64_t GetAppStoreLaunchTime();
std::string ReadMsSdkDownRet();
// An Env value: HKLM, or HKCU when HKLM holds nothing or "DEFAULT_VALUE";
// empty when neither holds a value. UTF-8.
std::string ReadEnvValue(const std::wstring& value_name);
// The stored (enciphered) identifier of a kind 1 to 4; empty otherwise.
std::string ReadOaidValue(int kind);

// The record of an installation that has begun and not ended: the REG_QWORD
// "InstallUnfinished" (1) under HKLM <product key>. The install stage sets
// it before the first component's setup runs, and the last step of the run
// (the links, after the store's start) removes it; a product that carries it
// counts as not installed, so that the next run installs it again. A product
// installed before the record existed never carries it.
bool MarkInstallUnfinished();
bool ClearInstallUnfinished();
bool IsInstallUnfinished();
