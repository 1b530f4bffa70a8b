#include "src/install/app_info_request.h"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/logger.h"
#include "common/env/multi_inst.h"
#include "common/net/http_request.h"
#include "common/net/service_hosts.h"
#include "common/probes/env_info.h"
#include "platform/process.h"
#include "platform/window_system.h"

namespace {

// The request comes at start-up, before the window is made (and in a run
// without a window, which no one can stop): a service that takes it and
// never answers holds the run no longer than the libcurl try (2 s of real
// time) and the WinHTTP one (3 s of the machine's clock, its three attempts
// a second each to connect and to get each part of the reply), 5 s in all.
constexpr long kCurlMs = 2000;
constexpr unsigned long kWinHttpMs = 3000;

}  // namespace

std::optional<std::string> RequestAppInfo(const std::string& pkg_name) {
  std::string body;
  try {
    nlohmann::json request = nlohmann::json::object();
    request["pkg_name"] = pkg_name;
    request["env_info"] = EnvInfoToJson(FillEnvInfo());
    body = request.dump();
  } catch (const std::exception& e) {
    LOG("post data json dump fail, message: {}", e.what());
    return std::nullopt;
  }
  bool debug = MultiInst::Instance().IsApiDebugMode();
  std::string url = fmt::format("https://{}{}", ServiceHost(debug),
                                debug ? "/vh_kfy/pczqx_get_app_detail" : "/pc_zqx_client/pczqx_get_app_detail");
  HttpResponse response = CurlPost(url, body, kCurlMs, kCurlMs);
  LOG("retry update api, http code: {} error code: {} url: {}", response.http_code, response.error_code, url);
  if (response.Failed() || response.body.empty()) {
    LOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    response = HttpPost(url, body, "", MachineWinHttpTimeouts(kWinHttpMs));
    if (response.Failed() || response.body.empty()) {
      LOG("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      LOG("app info request given up, {} s at most, url: {}", (kCurlMs + kWinHttpMs) / 1000, url);
      return std::nullopt;
    }
  }
  try {
    nlohmann::json reply = json_fields::ParseBounded(response.body);
    if (!reply.is_object() || !reply.contains("code") || !reply.contains("data") || !reply["code"].is_number_integer() ||
        reply["code"].get<std::int64_t>() != 0) {
      LOG("response check fail, url:{}", url);
      LOG("response check fail, http header:{}", response.header);
      LOG("response check fail, http response:{}", response.body);
      return std::nullopt;
    }
    std::string app_info = reply["data"].dump();
    LOG("app_info:{}", app_info);
    return app_info;
  } catch (const std::exception& e) {
    LOG("json parse fail, {}", e.what());
    return std::nullopt;
  }
}

void BringWindowToForeground(HWND window) {
  platform::ShowWindow(window, SW_SHOW);
  HWND foreground = platform::GetForegroundWindow();
  DWORD own_thread = platform::GetCurrentThreadId();
  DWORD foreground_thread = foreground != nullptr ? platform::GetWindowThreadProcessId(foreground, nullptr) : 0;
  if (foreground != nullptr && foreground_thread != own_thread &&
      platform::AttachThreadInput(own_thread, foreground_thread, TRUE)) {
    platform::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
    platform::SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
    platform::SetForegroundWindow(window);
    platform::SetFocus(window);
    platform::AttachThreadInput(own_thread, foreground_thread, FALSE);
    return;
  }
  platform::SetForegroundWindow(window);
  platform::SetFocus(window);
}
