/*
 * Each reader starts from a default-built record and fills it from the message's JSON. Required
 * keys go through Required and optional ones are read only when Optional finds them.
 * IsFinishedState sorts job states into finished and not finished.
 */
#include "src/config/install_codes.h"

#include "base/json_fields.h"

namespace {

using json = nlohmann::json;
using json_fields::Optional;
using json_fields::Required;

std::int32_t ReadInt(const json& v, const char* key) { return json_fields::Number(v, key).get<std::int32_t>(); }
std::string ReadString(const json& v, const char* key) { return json_fields::String(v, key); }
bool ReadBool(const json& v, const char* key) { return json_fields::Bool(v, key); }

}  // namespace

bool IsFinishedState(std::int32_t state) {
  // The finished states are 8, 100 and 101, and events 9 to 14 fall between them, so a range test
  // would not work. For example, kEventHandedOver (14) is not finished.
  return state == kStateComplete || state == kStateError || state == kStateCancelled;
}

QueryStopDownload QueryStopDownloadFromJson(const json& data) {
  QueryStopDownload q;
  // Unlike the other readers, a non-numeric channel_id is skipped instead of raising, which leaves
  // the field unset.
  if (const json* v = Optional(data, "channel_id"); v != nullptr && v->is_number()) {
    q.channel_id = v->get<std::uint64_t>();
  }
  return q;
}

InstallCtrl InstallCtrlFromJson(const json& data) {
  InstallCtrl c;
  // Because "code" is required, a message without it never yields the default code 0.
  c.code = ReadInt(Required(data, "code"), "code");
  if (const json* v = Optional(data, "app_id")) c.app_id = ReadString(*v, "app_id");
  if (const json* v = Optional(data, "source")) c.source = ReadString(*v, "source");
  return c;
}

InstallerAppInstallState InstallerAppInstallStateFromJson(const json& data) {
  InstallerAppInstallState s;
  s.app_id = ReadString(Required(data, "app_id"), "app_id");
  s.state = ReadString(Required(data, "state"), "state");
  s.progress = ReadString(Required(data, "progress"), "progress");
  s.completed_size = ReadString(Required(data, "completed_size"), "completed_size");
  s.total_size = ReadString(Required(data, "total_size"), "total_size");
  s.download_speed = ReadString(Required(data, "download_speed"), "download_speed");
  s.is_installing_engine = ReadBool(Required(data, "is_installing_engine"), "is_installing_engine");
  // An absent app_type or engine_name keeps the header's defaults, 0 and an empty string, not
  // nullopt. app_error_code is never read here.
  if (const json* v = Optional(data, "app_type")) s.app_type = ReadInt(*v, "app_type");
  if (const json* v = Optional(data, "engine_name")) s.engine_name = ReadString(*v, "engine_name");
  return s;
}

InstallerParams InstallerParamsFromJson(const json& data) {
  InstallerParams p;
  p.app_id = ReadString(Required(data, "app_id"), "app_id");
  p.pseudo_protocol = ReadString(Required(data, "pseudo_protocol"), "pseudo_protocol");
  // An absent "show" stays nullopt, so callers can tell it apart from false.
  if (const json* v = Optional(data, "show")) p.show = ReadBool(*v, "show");
  return p;
}

CheckEnvironmentResultMessage CheckEnvironmentResultMessageFromJson(const json& data) {
  CheckEnvironmentResultMessage m;
  m.result = ReadInt(Required(data, "result"), "result");
  if (const json* v = Optional(data, "msg")) m.msg = ReadString(*v, "msg");
  return m;
}
