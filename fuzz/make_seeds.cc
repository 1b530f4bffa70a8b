// Writes the seeds of the report SDK's fuzz targets (fuzz/corpus/tag_codec
// and fuzz/corpus/report_reply), which are encoded by the SDK's own writers:
// fuzz_make_seeds FUZZ_CORPUS_DIR
#include <fstream>
#include <string>

#include "report/report_packet.h"
#include "report/report_structs.h"
#include "report/tag_writer.h"
#include "tools/vcollector/collector_codec.h"

namespace {

// main takes exactly the 16 characters before the NUL, the same 16 the reply target uses as its
// session key.
constexpr char kKey[] = "0123456789abcdef";

// Each seed is its pick byte followed by the encoded bytes, and the targets strip that byte to
// choose a decoder. If the directory does not exist, the stream fails and that seed is silently
// not written.
void Put(const std::string& dir, const std::string& name, char pick, const std::string& bytes) {
  std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << pick << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  const std::string tag = root + "/tag_codec";
  const std::string reply = root + "/report_reply";
  const std::string key(kKey, 16);

  EventRecord record;
  record.event_code = "install_start";
  record.params.Put("channel", "2000");
  record.params.Put("text", "a b&c");
  record.event_time = 1700000000000;
  TagWriter event;
  record.Write(event);
  Put(tag, "event_record", 0, event.Bytes());

  auto request = BuildRequestPackage("install_start", {{"channel", "2000"}, {"mode", "1"}}, "app-key");
  TagWriter package;
  request->Write(package);
  Put(tag, "request_package", 1, package.Bytes());

  SocketRequestPackage socket_request = BuildSocketRequest("wrapped-key", "body bytes");
  TagWriter socket_request_bytes;
  socket_request.Write(socket_request_bytes);
  Put(tag, "socket_request", 2, socket_request_bytes.Bytes());

  SocketResponsePackage socket_response;
  socket_response.code = 200;
  socket_response.header.Put("k", "v");
  socket_response.body = "body";
  TagWriter socket_response_bytes;
  socket_response.Write(socket_response_bytes);
  Put(tag, "socket_response", 3, socket_response_bytes.Bytes());

  ResponsePackage response;
  response.result = -1;
  response.s1 = "refused";
  TagWriter detail;
  // Written inside a struct because the tag target's case 4 reads it through ReadStruct; the same
  // bytes become the envelope's detail below.
  detail.WriteStruct([&](TagWriter& w) { return response.Write(w); });
  Put(tag, "response_package", 4, detail.Bytes());

  JovPacket envelope;
  envelope.data_map.emplace_back("detail", detail.Bytes());
  std::string plain;
  envelope.Encode(&plain);
  Put(tag, "envelope", 5, plain);

  TagWriter generic;
  // Tags 0 to 3 go in the order the tag target's default case reads them; the map is written
  // twice, once for its map read and once for its string-map read.
  generic.WriteString("text", 0);
  TagMap map;
  map.Put("a", "1");
  map.Put("b", "2");
  generic.WriteMap(map, 1);
  generic.WriteMap(map, 2);
  generic.WriteSimpleList("list bytes", 3);
  Put(tag, "generic", 6, generic.Bytes());

  // Pick 0 has an even low bit, so the reply target parses these as whole frames.
  Put(reply, "accepted", 0, vcollector::BuildReplyFrame(0, key));
  Put(reply, "refused", 0, vcollector::BuildReplyFrame(-1, key));
  Put(reply, "nested", 0, vcollector::BuildReplyFrame(-1, key, vcollector::ReplyLoad::kNested));
  // Pick 1 makes the reply target encrypt this envelope with the key before it reads it.
  Put(reply, "envelope_plain", 1, plain);
  return 0;
}
