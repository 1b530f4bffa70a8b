// Self-update: whether a newer installer should take over (the maker's
// downloader-policy service), fetching that installer into a folder named
// after its MD5, and the folder in which an installer hands images and the
// app icon to the installer it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/system/held_file.h"

// The "data" object of the downloader-policy reply.
struct InstallerUpdateInfo {
  std::int32_t need_update = 0;  // non-zero: a newer installer is to take over
  std::int32_t policy_id = 0;
  std::int32_t supply_id = 0;
  std::string download_url;
  std::string md5;  // of the newer installer, hexadecimal
};

// All five keys are required; the numbers take any JSON number or a boolean
// (true is 1), the texts must be strings. Throws the JSON library's errors.
InstallerUpdateInfo InstallerUpdateInfoFromJson(const nlohmann::json& data);

// The policy request as compact JSON: "enableNewPolicy" true, "env_info" a
// freshly filled EnvInfo, "report_data" the install-configuration text in
// effect as one string, "version" the installer's version. Throws the JSON
// library's error for text that is not UTF-8.
std::string BuildPolicyRequest();

// Asks "/vh_kfy/pczqx_get_downloader_policy" once over libcurl, then once
// over WinHTTP; in a run without a window (IsSilentRun) the first within 30 s
// of the machine's clock, the second within 15 s. The reply's "data" when its "msg" is exactly "SUCCESS";
// nothing on every failure. Never touches GConfig's error record.
std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo();

// The newer installer, "VeltrisInstaller.exe" in the folder <md5> of
// <product temp>\install_update: a file already there whose MD5 matches is reused;
// otherwise it is downloaded (libcurl, then WinHTTP) and kept only when its
// MD5 matches `md5` (letter case aside). Nothing when the MD5 is not 32
// hexadecimal digits (it names the folder), when the URL is not http or
// https, when both downloads fail, or when the downloaded file does not match
// (it is deleted).
std::optional<std::wstring> GetLatestInstaller(const std::string& url, std::string md5);

// True when the file's MD5 equals `md5` (32 hexadecimal digits, any case).
// Otherwise the file is deleted and the result is false. The job checks the
// installer again with it right before starting it.
bool VerifyInstallerMd5(const std::wstring& path, const std::string& md5);

// The check right before the start, on what is started: the installer at
// `path` opened held (no process of the machine may write, replace or
// delete it) with a sealed copy of its bytes, whose MD5 must equal `md5`.
// True with `held` holding both; otherwise, as VerifyInstallerMd5, the file
// is deleted (when it is there) and `held` holds nothing.
bool HoldVerifiedInstaller(const std::wstring& path, const std::string& md5, HeldFileCopy* held);

// <product temp>\installer_res\<first>\<second>; creates nothing. Empty
// when the run has no temporary folder of its own (OwnTempSubDir,
// common/env/own_temp.h): nothing is written or read then.
std::wstring GetInstallerResDir(const std::string& first, const std::string& second);
