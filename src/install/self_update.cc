/*
 * Asks the downloader-policy service whether a newer installer should take over, then fetches and
 * checks that installer. GetInstallerUpdateInfo builds the request with BuildPolicyRequest, posts
 * it over libcurl and then WinHTTP, and turns the reply's "data" into an InstallerUpdateInfo.
 * GetLatestInstaller takes that URL and MD5, reuses or downloads the file into a folder named by
 * the MD5, and checks it with VerifyInstallerMd5. HoldVerifiedInstaller repeats the check on a
 * held copy right before the start. GetInstallerResDir uses the same temporary folder of the run's
 * own as GetLatestInstaller.
 */
#include "src/install/self_update.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <optional>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/json_depth.h"
#include "base/json_fields.h"
#include "base/json_numbers.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/env/own_temp.h"
#include "common/net/http_request.h"
#include "common/net/service_hosts.h"
#include "common/probes/env_info.h"
#include "common/system/module_files.h"
#include "platform/files.h"
#include "src/config/global_config.h"

namespace {

// A transport failure and an empty body both count as failed, so an empty reply that otherwise
// succeeded also sends the request on to WinHTTP.
bool ResponseFailed(const HttpResponse& response) { return response.Failed() || response.body.empty(); }

// In a run without a window (no one can stop it) a policy service that takes
// the request and never answers holds each POST no longer than this, on the
// machine's clock: 45 s in all. With the window each POST keeps its own
// limit.
constexpr unsigned long kSilentCurlMs = 30000;
constexpr unsigned long kSilentWinHttpMs = 15000;

// Booleans become 1 or 0, floats go through json_fields::WholeInt64 under the same key, and
// integers are narrowed to 32 bits. Strings, null, arrays and objects throw type error 302, as the
// JSON library's own get would, and a missing key throws from at().
std::int32_t ReadPolicyNumber(const nlohmann::json& data, const char* key) {
  const nlohmann::json& v = data.at(key);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) return static_cast<std::int32_t>(json_fields::WholeInt64(v, key));
  if (v.is_number_unsigned()) return static_cast<std::int32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<std::int32_t>(v.get<std::int64_t>());
  throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name(), &v);
}

std::string Lower(std::string text) {
  // Each byte goes through unsigned char before tolower, since a negative char is outside
  // tolower's defined range.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// `base` and `name` with one backslash between (OwnTempSubDir(0) ends in one).
std::wstring Join(std::wstring base, const std::wstring& name) {
  if (!base.empty() && !IsPathSeparator(base.back())) base += L'\\';
  return base + name;
}

}  // namespace

InstallerUpdateInfo InstallerUpdateInfoFromJson(const nlohmann::json& data) {
  InstallerUpdateInfo info;
  info.need_update = ReadPolicyNumber(data, "need_update");
  info.policy_id = ReadPolicyNumber(data, "policy_id");
  info.supply_id = ReadPolicyNumber(data, "supply_id");
  info.download_url = data.at("download_url").get<std::string>();
  info.md5 = data.at("md5").get<std::string>();
  return info;
}

std::string BuildPolicyRequest() {
  nlohmann::json j = nlohmann::json::object();
  j["enableNewPolicy"] = true;
  j["env_info"] = EnvInfoToJson(FillEnvInfo());
  j["report_data"] = g_config->install_json_copy;
  j["version"] = g_config->install_config.version.value_or(std::string());
  return j.dump();
}

std::optional<InstallerUpdateInfo> GetInstallerUpdateInfo() {
  const std::string url = fmt::format("https://{}/vh_kfy/pczqx_get_downloader_policy",
                                      ServiceHost(MultiInst::Instance().IsApiDebugMode()));
  std::string body;
  try {
    // Dumping throws for text that is not UTF-8; that ends the check with no update rather than
    // ending the run.
    body = BuildPolicyRequest();
  } catch (const std::exception& e) {
    LOG("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
  LOG("self update req: {}", body);

  const bool silent = IsSilentRun();
  // WinHTTP is tried only when libcurl's reply fails or is empty, and its reply replaces the first
  // one.
  HttpResponse response = CurlPost(url, body, 0, silent ? MachineExchangeMs(kSilentCurlMs) : 0);
  if (ResponseFailed(response)) {
    response = HttpPost(url, body, "", silent ? std::optional(MachineWinHttpTimeouts(kSilentWinHttpMs)) : std::nullopt);
    if (ResponseFailed(response)) {
      LOG("http request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      if (silent) {
        LOG("self update policy request given up, {} s at most without a window, url: {}",
            (kSilentCurlMs + kSilentWinHttpMs) / 1000, url);
      }
      return std::nullopt;
    }
  }
  LOG("self update body: {}", response.body);

  try {
    const nlohmann::json reply = json_fields::ParseBounded(response.body);
    // A reply without "msg" or "data", or with a "msg" that differs from "SUCCESS" in any letter,
    // gives no update; errors thrown here land in the catch below.
    if (reply.at("msg").get<std::string>() != "SUCCESS") return std::nullopt;
    return InstallerUpdateInfoFromJson(reply.at("data"));
  } catch (const std::exception& e) {
    LOG("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

bool VerifyInstallerMd5(const std::wstring& path, const std::string& md5) {
  const std::string actual = Lower(FileMd5Hex(path));
  const std::string expected = Lower(md5);
  // The format check keeps a malformed or empty expected digest from ever counting as a match,
  // whatever FileMd5Hex gives for the file.
  if (IsMd5HexText(expected) && actual == expected) return true;
  LOG("installer md5 check failed {} {}, removing {}", actual, expected, WideToUtf8(path));
  DeleteOwnFile(path);
  return false;
}

bool HoldVerifiedInstaller(const std::wstring& path, const std::string& md5, HeldFileCopy* held) {
  const std::string expected = Lower(md5);
  const DWORD error = held->Open(path);
  // The digest is taken from the held copy only when opening succeeded; otherwise actual stays
  // empty and the open error goes into the log.
  const std::string actual = error == 0 ? held->Md5() : std::string();
  if (error == 0 && IsMd5HexText(expected) && actual == expected) return true;
  LOG("installer md5 check on its held copy failed {} {} (error {}), removing {}", actual, expected, error,
      WideToUtf8(path));
  // The hold is released before the delete, since while it is held no process may delete the file.
  held->Reset();
  DeleteOwnFile(path);
  return false;
}

std::optional<std::wstring> GetLatestInstaller(const std::string& url, std::string md5) {
  // The digest names a folder and the address is fetched: both come from an
  // unauthenticated reply.
  if (!IsMd5HexText(md5)) {
    LOG("policy md5 refused: {}", md5);
    return std::nullopt;
  }
  if (!IsHttpUrl(url)) {
    LOG("policy download url refused: {}", url);
    return std::nullopt;
  }
  const OwnTempFolder temp = OwnTempSubDir(0);
  if (!temp.ok()) {
    LOG("the newer installer is not downloaded: {}; the installer starts it only from a temporary folder of its own",
        temp.cause);
    return std::nullopt;
  }
  // The target is <temp>\install_update\<md5>\VeltrisInstaller.exe. The digest was checked above
  // to be 32 hexadecimal digits, so it can bring no separator or dot-dot into the path.
  const std::wstring folder = Join(Join(temp.path, L"install_update"), Utf8ToWide(md5));
  const std::wstring target = Join(folder, L"VeltrisInstaller.exe");
  LOG("expect target {}", WideToUtf8(target));
  EnsureDirectory(folder);

  if (FileExists(target)) {
    LOG("target install exist");
    const std::string actual = Lower(FileMd5Hex(target));
    const std::string expected = Lower(md5);
    // The md5 is already known to be hexadecimal, so a plain comparison suffices here; a file that
    // does not match falls through to the download to the same path.
    if (actual == expected) {
      LOG("target install md5 check success");
      return target;
    }
    LOG("target install md5 check failed {} {}", actual, expected);
  }

  LOG("download latest installer");
  HttpResponse response = CurlDownloadFile(url, target);
  // Only Failed() decides here; the body is not looked at, because the bytes go to target.
  if (response.Failed()) {
    response = HttpDownloadFile(url, target);
    if (response.Failed()) {
      LOG("http download fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
      return std::nullopt;
    }
  }
  // Only the installer the policy names may be started: a download that is
  // not it (a wrong or damaged file) is removed and the caller installs on.
  if (!VerifyInstallerMd5(target, md5)) return std::nullopt;
  return target;
}

std::wstring GetInstallerResDir(const std::string& first, const std::string& second) {
  const OwnTempFolder temp = OwnTempSubDir(0);
  if (!temp.ok()) {
    LOG_ONCE("the hand-over resources have no place: {}", temp.cause);
    return std::wstring();
  }
  // For first "a" and second "b" this gives <temp>\installer_res\a\b.
  return Join(Join(Join(temp.path, L"installer_res"), Utf8ToWide(first)), Utf8ToWide(second));
}
