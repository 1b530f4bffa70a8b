/*
 * Reads and writes product-wide values in the registry keys that MultiInst derives for this
 * installation. Client type tries HKCU before HKLM; Env values try HKLM before HKCU. Each read
 * uses a sentinel default to tell a missing value apart from a stored one. The three
 * InstallUnfinished functions share one HKLM value, so marking, clearing and testing agree.
 */
#include "common/env/product_settings.h"

#include "base/hex_text.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"

namespace {

constexpr wchar_t kDefaultValue[] = L"DEFAULT_VALUE";
constexpr wchar_t kInstallUnfinished[] = L"InstallUnfinished";

}  // namespace

std::int32_t GetClientType() {
  const std::wstring key = MultiInst::Instance().product_key();
  // -1 widened to 64 bits marks "absent". Any stored value whose low 32 bits are all ones also
  // reads as -1 after the cast, and so falls through to HKLM.
  const auto none = static_cast<std::uint64_t>(static_cast<std::int64_t>(-1));
  const auto user = static_cast<std::int32_t>(RegReadQword(HKEY_CURRENT_USER, key, L"ClientType", none));
  if (user != -1) return user;
  return static_cast<std::int32_t>(RegReadQword(HKEY_LOCAL_MACHINE, key, L"ClientType", none));
}

bool SetClientType(std::int32_t client_type) {
  const std::wstring key = MultiInst::Instance().product_key();
  const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(client_type));
  // HKLM is written first. When that write fails, HKCU is not touched. An HKCU failure after a
  // successful HKLM write returns false with only HKLM changed.
  if (!RegWriteQword(HKEY_LOCAL_MACHINE, key, L"ClientType", value)) return false;
  return RegWriteQword(HKEY_CURRENT_USER, key, L"ClientType", value);
}

std::uint64_t GetAppStoreLaunchTime() {
  return RegReadQword(HKEY_CURRENT_USER, MultiInst::Instance().ComponentRegKey(kComponentApplication),
                      L"AppStoreLaunchTime", 0);
}

std::string ReadMsSdkDownRet() {
  return WideToUtf8(RegReadString(HKEY_LOCAL_MACHINE, MultiInst::Instance().EnvRegKey(), L"MsSdkDownRet", L""));
}

std::string ReadEnvValue(const std::wstring& value_name) {
  const std::wstring key = MultiInst::Instance().EnvRegKey();
  std::wstring text = RegReadString(HKEY_LOCAL_MACHINE, key, value_name, kDefaultValue);
  // An empty text counts as absent just like the sentinel, so an empty HKLM value still falls back
  // to HKCU.
  if (!text.empty() && text != kDefaultValue) return WideToUtf8(text);
  text = RegReadString(HKEY_CURRENT_USER, key, value_name, kDefaultValue);
  if (text.empty() || text == kDefaultValue) return std::string();
  return WideToUtf8(text);
}

std::string ReadOaidValue(int kind) {
  // Kinds outside 1 to 4 return empty without touching the registry.
  switch (kind) {
    case 1:
      return ReadEnvValue(L"VWiDioa");
    case 2:
      return ReadEnvValue(L"VPoDioa");
    case 3:
      return ReadEnvValue(L"VMoDioa");
    case 4:
      return ReadEnvValue(L"VOPoDioa");
    default:
      return std::string();
  }
}

bool MarkInstallUnfinished() {
  return RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().product_key(), kInstallUnfinished, 1);
}

bool ClearInstallUnfinished() {
  // RegDeleteValues counts a value or key that is already gone as deleted, so clearing an unmarked
  // product succeeds.
  return RegDeleteValues(HKEY_LOCAL_MACHINE, MultiInst::Instance().product_key(), {kInstallUnfinished});
}

bool IsInstallUnfinished() {
  return RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().product_key(), kInstallUnfinished, 0) != 0;
}
