// The store client "VeltrisStore.exe" as the installer meets it: where its
// program lies, how it is started with a link, and the IPC messages and the
// query it answers as client kind 10001.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

inline constexpr wchar_t kStoreExeName[] = L"VeltrisStore.exe";

// "VeltrisStore.exe" in the application component's version folder (made
// when missing); empty when there is no version folder of ours. With
// `refusal` nothing is logged: a folder refused gets there the folder and the
// reason that held (MultiInst::CheckedVersionDir).
std::wstring StoreExecutablePath(std::string* refusal = nullptr);

// Whether a process of that name runs on the machine.
bool IsStoreRunning();

// The store's options for a link: "from" 1002, "pseudo-protocol" the link
// and, only when silent, "silent" with an empty value, in key order.
std::wstring BuildStoreCommandLine(const std::string& link, bool silent);

// Message 10003 {"content": link} to the store's elevated endpoint
// (handle_self_ipc, uac true); whether it was written.
bool SendStoreLink(const std::string& link);

// The data of message 10011, which tells the store to leave the mode it
// starts in after a reinstall: each key only when its value is present.
struct NormalModeMessage {
  std::optional<bool> show_tray;
  std::optional<bool> show_main_window;
};
nlohmann::json NormalModeMessageToJson(const NormalModeMessage& message);

// Message 10011 after a reinstall (handle_self_ipc, uac true); whether it
// was written.
bool SendStoreSwitchToNormalMode(const NormalModeMessage& message);
bool SendStoreSwitchToNormalMode(bool show_tray, bool show_main_window);

// The store's answer to query 1 (data null, 1000 ms, uac true): "state"
// (its environment check is running) and, while it starts,
// "webview_loaded". Nothing when the store did not answer in time; a key
// that is missing or not a boolean stays empty.
struct StoreState {
  std::optional<bool> state;
  std::optional<bool> webview_loaded;
};
std::optional<StoreState> QueryStoreState();
