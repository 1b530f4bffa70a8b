// The installer's common report parameters and its result, stage, update and
// error events. Every event fills a fresh map with its own keys, adds the
// common parameters (which win over an own key of the same name) and goes to
// the report queue. None of them fails towards the caller.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "src/config/install_codes.h"

using ReportParams = std::map<std::string, std::string>;

// "popup_sdk_install" when the configured install-UI kind is 1, else
// "popup_install"; worked out anew at every call.
std::string ReportPageId();

// Sets the 17 common installer parameters from GConfig, overwriting keys of
// the same name and keeping the others.
void FillCommonReportParams(ReportParams& params);

// Durations are milliseconds.
void ReportDownloadComplete(std::int32_t duration);
void ReportInstallComplete(std::int32_t duration);
// The download event for the states request, downloading and downloaded,
// else the install event; "result" -1 (failed) or -2 (cancelled).
void ReportInstallerFailed(InstallState state);
void ReportInstallerCanceled(InstallState state);
void ReportLaunchStore(bool result, const std::string& protocol);
void ReportEngineInstallFailed(const std::string& msg);
void ReportInstallerStage(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration);
void ReportInstallToDisk(const std::string& drive, bool is_ssd, bool content_sufficient, bool recommended_drive,
                         const std::string& pkgname, const std::string& storage);
void ReportUpdateEnd(std::int32_t result);
void ReportUpdateException(std::int32_t type);
// Fills `params` with the error record of GConfig and the common parameters
// and sends "vf_error"; its "duration_time" is the elapsed install time in
// 100-nanosecond units.
void ReportError(ReportParams& params);
