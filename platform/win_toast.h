// The toast kit: Windows toast notifications, as the program shows them.
//
// Every toast shown is appended to the machine's toast journal
// ("toast_journal.jsonl" at the root, one JSON object a line):
//   {"id", "app_name", "app_user_model_id", "template" (its name, e.g.
//    "ImageAndText03"), "text_fields" (the template's fields in order),
//    "image_path", "duration" ("system", "short", "long"), "audio_option"
//    ("default", "silent", "loop"), "audio_path", "process_id", "time"}
// so that a test or a person can see what the user would have seen. No one
// clicks a toast here: handlers are kept by the kit until the process ends
// and are not called.
//
// initialize() fails (SystemNotSupported) on a Windows older than 8 (the
// machine's "windows/version") and when machine.json says
// "toast": {"available": false}; without an application name and user model
// id it fails with InvalidAppUserModelID. "toast": {"show_fails": true}
// makes every showToast fail (NotDisplayed), and an unwritable journal does
// too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace WinToastLib {

class IWinToastHandler {
 public:
  enum WinToastDismissalReason { UserCanceled = 0, ApplicationHidden = 1, TimedOut = 2 };
  virtual ~IWinToastHandler() = default;
  virtual void toastActivated() const = 0;
  virtual void toastActivated(int action_index) const = 0;
  virtual void toastDismissed(WinToastDismissalReason state) const = 0;
  virtual void toastFailed() const = 0;
};

class WinToastTemplate {
 public:
  enum Duration { System, Short, Long };
  enum AudioOption { Default = 0, Silent, Loop };
  enum TextField { FirstLine = 0, SecondLine, ThirdLine };
  // The image-and-text templates, then the text-only ones; the number of
  // text fields of each: 1, 2, 2, 3, 1, 2, 2, 3.
  enum WinToastTemplateType {
    ImageAndText01 = 0,
    ImageAndText02,
    ImageAndText03,
    ImageAndText04,
    Text01,
    Text02,
    Text03,
    Text04,
  };

  explicit WinToastTemplate(WinToastTemplateType type = ImageAndText02);

  // A field the template does not have is ignored.
  void setTextField(const std::wstring& text, TextField position);
  void setImagePath(const std::wstring& image_path);
  void setAudioPath(const std::wstring& audio_path);
  void setAudioOption(AudioOption option);
  void setDuration(Duration duration);

  WinToastTemplateType type() const { return type_; }
  std::size_t textFieldsCount() const { return text_fields_.size(); }
  const std::vector<std::wstring>& textFields() const { return text_fields_; }
  const std::wstring& imagePath() const { return image_path_; }
  const std::wstring& audioPath() const { return audio_path_; }
  AudioOption audioOption() const { return audio_option_; }
  Duration duration() const { return duration_; }

 private:
  WinToastTemplateType type_;
  std::vector<std::wstring> text_fields_;
  std::wstring image_path_;
  std::wstring audio_path_;
  AudioOption audio_option_ = Default;
  Duration duration_ = System;
};

class WinToast {
 public:
  enum WinToastError {
    NoError = 0,
    NotInitialized,
    SystemNotSupported,
    ShellLinkNotCreated,
    InvalidAppUserModelID,
    InvalidParameters,
    InvalidHandler,
    NotDisplayed,
    UnknownError,
  };

  // The process's kit.
  static WinToast* instance();
  // Whether the machine's Windows has toast notifications.
  static bool isCompatible();

  void setAppName(const std::wstring& app_name);
  void setAppUserModelId(const std::wstring& aumid);
  const std::wstring& appName() const { return app_name_; }
  const std::wstring& appUserModelId() const { return aumid_; }

  bool initialize(WinToastError* error = nullptr);
  bool isInitialized() const { return initialized_; }

  // Shows a toast and takes ownership of the handler (which may be null).
  // The toast's id (from 1), or -1 with `error` set.
  std::int64_t showToast(const WinToastTemplate& toast, IWinToastHandler* handler, WinToastError* error = nullptr);

 private:
  WinToast() = default;
  std::mutex mu_;
  std::wstring app_name_;
  std::wstring aumid_;
  bool initialized_ = false;
  std::int64_t next_id_ = 1;
  std::vector<std::unique_ptr<IWinToastHandler>> handlers_;
};

}  // namespace WinToastLib
