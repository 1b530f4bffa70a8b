// What the program knows of the machine's graphics, read once from a
// registry cache that the product's other programs write (the OpenGL facts
// under Env\GraphicInfo\VeltrisAssistant.exe, the adapter facts under
// Env\GraphicInfo\dxdiag.exe, each HKCU first, HKLM where HKCU has nothing),
// and two small probes the report parameters use: the power status and the
// result of the product's OpenGL demo checker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class GraphicInfoDetector {
 public:
  // The process-wide detector, loaded from the cache on first use.
  static GraphicInfoDetector& Instance();
  // Lets the next Instance load a detector afresh, as a new process would;
  // the one handed out before stays as it is for whoever holds it. For a
  // process that plays many runs one after another on machines of their own
  // (the tests); a run never calls it.
  static void Forget();

  // Loads a detector from the cache as it is now (Instance keeps the first).
  GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // Probes nothing: marks the information ready and wakes its waiters.
  void FetchOpenglInfo();
  // Returns at once: the information is loaded with the detector.
  void WaitOpenglInfo();

  // Readers copy these directly; they do not change after construction.
  std::int32_t opengl_major_version = 0, opengl_minor_version = 0;
  std::string opengl_vendor, opengl_renderer, opengl_version;  // UTF-8
  std::string gpu_vendor;                                      // ClassifyGpuVendor result
  std::string driver_version, driver_publish_date;
  std::string second_vendor, second_renderer, second_driver_version, second_driver_publish_date;
  std::int32_t graphics_card_count = 1;

  bool ready() const;

 private:
  void LoadOpenglInfo();
  void LoadDxdiagInfo();

  mutable std::mutex info_lock_;
  std::condition_variable ready_signal_;
  bool ready_ = false;
};

// "NVIDIA", "AMD", "Intel", "Qualcomm" (case-sensitive, in this order, in
// the vendor and renderer texts joined by a space), else "Microsoft" (any
// case), else "UNKNOWN".
std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer);

// The power facts of the report parameters. The caller's defaults stand for
// a mains-powered machine; power_strategy is never touched here.
struct PowerStatus {
  bool ac_online = true;
  bool battery_saver = false;
  double battery_level = 1.0;
  double seconds_left = 0;
  std::int32_t ac_line_status = 255;
  std::int32_t power_strategy = 0;
  bool has_battery = false;
};

// Fills the record from the system power status. When that cannot be read:
// on AC, no battery saver, full level, 0 seconds left; the rest unchanged.
void GetPowerStatus(PowerStatus& status);

// The value that stands for an OpenGL demo result not known yet.
constexpr std::int32_t kOpenglDemoUnknown = -10240;

// HKLM "OpenglDemoResult" under the Env key. While none is stored, the first
// call in a process starts the checker once on a detached thread and every
// call returns kOpenglDemoUnknown without waiting.
std::int32_t GetOpenglDemoEnable();

// Runs "opengl_checker.exe" of the application's version folder (hidden,
// waiting for it) and stores its exit code, or the start's system error, as
// "OpenglDemoResult". A stored 0 runs nothing and gives 0; a missing checker
// gives 0 and stores nothing.
std::int32_t RunOpenglDemoCheck();
