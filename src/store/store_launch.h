// Handing the store a link of the product's URL scheme at the end of an
// installation: install an app and tell the SDK downloader, open an app,
// or bring the store's window up. A running store gets the link over IPC,
// otherwise its program is started with the link on its command line.
// Callers report the launch ("installer_launch_store") themselves.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// A copy of "extra_info" of the install-configuration text in effect, or
// null (no text, no key, or text that does not parse: logged).
nlohmann::json GetExtraInfo();
// The compact JSON of the report flags merged with "report_info" of the
// configuration text (its values win); the flags alone when that text does
// not parse or its "report_info" is not an object.
std::string GetReportInfo();
// "apk_channel" of the extra-info object, or empty.
std::string GetApkChannel();

// The install-app link ("veltris://app/installAndNoticeDownloader?..."),
// delivered with LaunchMarketEx; silent unless pullup_type is 1.
bool LaunchMarketInstallApp(bool show_env_check);
// The open-app link ("veltris://app/callAppAutoAdaptiveEnv?..."), handed
// back through `link` and delivered.
bool LaunchMarketWithApp(std::string& link);
// The activate-window link ("veltris://client/windowActive?..."), handed
// back through `link` and delivered.
bool LaunchMarketWindowActive(std::string& link);

// Delivers a link: over IPC when a "VeltrisStore.exe" runs and the message
// is written, else by starting the store's program with the link. True when
// either succeeded. With the version folder refused (MultiInst::
// RefusedVersionDir) nothing is started: one line names the folder and why.
bool LaunchMarketEx(const std::string& link, bool silent);
