// A stand-in for the device-identity library: exports "a1" (start) and "b"
// (get the id) as the client calls them. Tests steer it through files in the
// host folder that DRAVI_STAND_IN_DIR names, read on every call:
//   a1: "ok" (default), "fail", or "fail_guid" (fail when the configuration
//       text holds "GUID");
//   b:  "fail" (default), "id:<text>" (answer 0 with that text, which may be
//       empty), or "fill" (answer 0 with 70 bytes and no terminator).
// Every call appends one JSON line with its arguments to "calls.jsonl" there.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string Dir() {
  const char* dir = std::getenv("DRAVI_STAND_IN_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

std::string Steering(const char* name, const char* fallback) {
  std::ifstream in(Dir() + "/" + name, std::ios::binary);
  if (!in) return fallback;
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void Record(const nlohmann::json& call) {
  if (Dir().empty()) return;
  std::ofstream out(Dir() + "/calls.jsonl", std::ios::binary | std::ios::app);
  out << call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

std::string Text(const char* text) { return text == nullptr ? std::string("<null>") : std::string(text); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int a1(const char* app_key, const void* reserved, const char* second_text,
                                              const char* config, const char* third_text, unsigned char flag) {
  const std::string config_text = Text(config);
  Record({{"export", "a1"},
          {"app_key", Text(app_key)},
          {"reserved_null", reserved == nullptr},
          {"second", Text(second_text)},
          {"config", config_text},
          {"third", Text(third_text)},
          {"flag", static_cast<int>(flag)}});
  const std::string mode = Steering("a1", "ok");
  if (mode == "fail") return 1;
  if (mode == "fail_guid" && config_text.find("GUID") != std::string::npos) return 2;
  return 0;
}

__attribute__((visibility("default"))) int b(const char* app_key, char* buffer, int size) {
  Record({{"export", "b"}, {"app_key", Text(app_key)}, {"size", size}});
  const std::string mode = Steering("b", "fail");
  if (mode == "fill") {
    std::memset(buffer, 'x', static_cast<std::size_t>(size));
    return 0;
  }
  if (mode.rfind("id:", 0) == 0) {
    const std::string id = mode.substr(3);
    std::strncpy(buffer, id.c_str(), static_cast<std::size_t>(size));
    return 0;
  }
  return 3;
}

}
