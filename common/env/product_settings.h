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
