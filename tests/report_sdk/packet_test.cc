// Report packets: the frame layout, decryption at the service's side with
// the test key pair, reply parsing, and the mends (no built-in session key,
// frame cap, hostile replies).
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "platform/random.h"
#include "report/lumvar_config.h"
#include "report/packet_crypto.h"
#include "report/report_packet.h"
#include "report/session_key.h"
#include "tests/support/report_test_keys.h"
#include "tests/support/temp_machine.h"
#include "report/lumvar_request.h"
#include "tools/vcollector/collector_codec.h"

namespace {

using testsupport::MachineTest;

class PacketTest : public MachineTest {};

TEST_F(PacketTest, FrameLayoutMatchesTheWireFormat) {
  std::string packet;
  ASSERT_TRUE(BuildSocketPacket("installer_stage", {{"a", "1"}}, &packet));
  std::size_t declared = (std::size_t(std::uint8_t(packet[0])) << 8) | std::uint8_t(packet[1]);
  EXPECT_EQ(declared, packet.size());
  EXPECT_EQ(packet.substr(packet.size() - 2), "\r\n");
  std::string body = packet.substr(2);
  EXPECT_EQ(body.substr(0, 3), std::string("\x08\x00\x07", 3));
  EXPECT_EQ(body.substr(3, 14), std::string("\x06\x0C") + "sdk_platform");
  EXPECT_EQ(body.substr(17, 3), std::string("\x16\x01") + "2");
  EXPECT_NE(body.find(std::string("\x06\x03") + "cmd" + std::string("\x16\x0A") + "request_v2"), std::string::npos);
  // The body field follows the header map.
  EXPECT_NE(body.find(std::string("\x1D\x00", 2)), std::string::npos);
}

TEST_F(PacketTest, ThePacketDecryptsAtTheService) {
  lumvar::MutableStoredConfig().app_key = "APPKEY01";
  ParamMap params = {{"z_last", "1"}, {"escaped", "a&b=c|d+e"}, {"line", "x\r\ny"}, {"event_time", "1700000000123"},
                     {"key&=", "v"}};
  std::string packet;
  ASSERT_TRUE(BuildSocketPacket("installer_stage", params, &packet));
  std::string why;
  auto ev = vcollector::DecodeRequestFrame(packet, reporttest::PrivateKeyPem(), &why);
  ASSERT_TRUE(ev) << why;
  EXPECT_EQ(ev->event_code, "installer_stage");
  EXPECT_EQ(ev->app_key, "APPKEY01");
  EXPECT_EQ(ev->sdk_version, "1.1.2.3");
  EXPECT_EQ(ev->platform, "win");
  EXPECT_EQ(ev->event_time, 1700000000123);
  EXPECT_EQ(ev->params["escaped"], "a%26b%3Dc%7Cd%2Be");
  EXPECT_EQ(ev->params["line"], "x  y");
  EXPECT_EQ(ev->params["key&="], "v");  // keys are never escaped
  EXPECT_EQ(ev->header["encr_type"], "rsapost");
  EXPECT_EQ(ev->header["lumv_key"].size(), 172u);
  EXPECT_EQ(ev->session_key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  lumvar::MutableStoredConfig() = LumvarConfig();
}

TEST_F(PacketTest, EventTimeFallsBackToNow) {
  EXPECT_EQ(EventTimeOf({{"event_time", "  -42abc"}}), -42);
  auto now = EventTimeOf({});
  EXPECT_GT(now, 1600000000000);
  EXPECT_GE(EventTimeOf({{"event_time", "abc"}}), now);
  EXPECT_GE(EventTimeOf({{"event_time", "99999999999999999999999"}}), now);
}

TEST_F(PacketTest, EmptyEventCodeAndOversizedFramesProduceNoPacket) {
  std::string packet = "untouched";
  PackError err;
  EXPECT_FALSE(BuildSocketPacket("", {}, &packet, &err));
  EXPECT_EQ(err, PackError::kEmptyEventCode);
  std::mt19937 gen(7);
  std::string noise(120000, '\0');
  for (auto& c : noise) c = static_cast<char>('!' + gen() % 90);
  EXPECT_FALSE(BuildSocketPacket("big", {{"noise", noise}}, &packet, &err));
  EXPECT_EQ(err, PackError::kTooLarge);
  EXPECT_TRUE(packet == "untouched");
}

// An event past the 16-bit frame is made to fit: its longest values are cut
// and marked with the length they had; shorter ones stay whole.
TEST_F(PacketTest, AnEventTooLargeForAFrameHasItsLongestValuesCut) {
  std::mt19937 gen(3);
  auto random_text = [&gen](std::size_t n) {
    std::string t(n, ' ');
    for (auto& c : t) c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[gen() % 62];
    return t;
  };
  const std::string big = random_text(200000);
  const std::string medium = random_text(5000);
  auto request = MakeLumvarRequest("big_event", {{"big", big}, {"medium", medium}, {"short", "x"}});
  ASSERT_FALSE(request->packet.empty());
  EXPECT_LE(request->packet.size(), kMaxFrameBytes);
  const std::string& cut = request->params["big"];
  const std::string mark = "...[cut from 200000 bytes]";
  ASSERT_GT(cut.size(), mark.size());
  EXPECT_EQ(cut.substr(cut.size() - mark.size()), mark);
  EXPECT_EQ(big.compare(0, cut.size() - mark.size(), cut, 0, cut.size() - mark.size()), 0);
  EXPECT_EQ(request->params["medium"], medium);
  EXPECT_EQ(request->params["short"], "x");
  // A UTF-8 sequence is never split by the cut.
  std::string wide;
  while (wide.size() < 400000) wide += random_text(1) + "\xE4\xBD\xA0";
  auto utf8 = MakeLumvarRequest("wide_event", {{"wide", wide}});
  ASSERT_FALSE(utf8->packet.empty());
  const std::string& kept = utf8->params["wide"];
  const std::string head = kept.substr(0, kept.find("...[cut from "));
  EXPECT_EQ(wide.compare(0, head.size(), head), 0);
  EXPECT_TRUE(head.size() == 0 || (static_cast<unsigned char>(wide[head.size()]) & 0xC0) != 0x80);
  // Keys alone past a frame leave nothing to cut: no packet.
  ParamMap many;
  for (int i = 0; i < 20000; ++i) many["key_" + random_text(10)] = "v";
  EXPECT_TRUE(MakeLumvarRequest("many_keys", many)->packet.empty());
}

TEST_F(PacketTest, ReplyResultsAreJudged) {
  auto key = SessionKey::Get();
  ASSERT_TRUE(key);
  for (int result : {0, 1, -1}) {
    std::string frame = vcollector::BuildReplyFrame(result, key->key);
    auto sock = ParseSocketResponse(frame.data(), frame.size());
    ASSERT_TRUE(sock);
    auto response = ParseResponsePackage(sock->body);
    ASSERT_TRUE(response) << result;
    EXPECT_EQ(response->result, result);
  }
}

// A refusal whose data map declares more entries than it holds is still a
// refusal: the entries are read up to the end of the map, "detail" among
// them, and the event is not taken for delivered.
TEST_F(PacketTest, ARefusalWhoseMapClaimsMoreEntriesStaysARefusal) {
  auto key = SessionKey::Get();
  ASSERT_TRUE(key);
  for (std::int32_t declared : {1, 2, 1000, 65536, 1 << 30, std::numeric_limits<std::int32_t>::max()}) {
    const std::string frame = vcollector::BuildReplyFrame(-1, key->key, vcollector::ReplyLoad::kNone, declared);
    auto sock = ParseSocketResponse(frame.data(), frame.size());
    ASSERT_TRUE(sock) << declared;
    auto response = ParseResponsePackage(sock->body);
    ASSERT_TRUE(response) << declared;
    EXPECT_EQ(response->result, -1) << declared;
    EXPECT_FALSE(MakeLumvarRequest("refused", {{"a", "1"}})->ParseResponse(frame)) << declared;
  }
  // A map that declares no entries has no "detail": nothing to judge.
  const std::string none = vcollector::BuildReplyFrame(-1, key->key, vcollector::ReplyLoad::kNone, 0);
  auto sock = ParseSocketResponse(none.data(), none.size());
  ASSERT_TRUE(sock);
  EXPECT_FALSE(ParseResponsePackage(sock->body));
}

// Each entry of the data map is kept even when its key or its value cannot
// be read, and the reading goes on: a "detail" after a broken entry is found.
TEST_F(PacketTest, TheDataMapKeepsEntriesItCannotReadWhole) {
  TagWriter detail;
  ResponsePackage refused;
  refused.result = -1;
  detail.WriteStruct([&](TagWriter& w) { return refused.Write(w); });
  TagWriter map;
  map.WriteHead(kTagMap, 0);
  map.WriteInt32(3, 0);
  map.WriteSimpleList("no key before me", 1);  // entry 1: its key is missing
  map.WriteString("detail", 0);                 // entry 2
  map.WriteSimpleList(detail.Bytes(), 1);
  map.WriteString("after", 0);                  // entry 3: its value is missing
  JovPacket envelope;
  envelope.data = map.Bytes();
  ASSERT_EQ(envelope.ReadDataMap(), kTagOk);
  ASSERT_EQ(envelope.data_map.size(), 3u);
  EXPECT_EQ(envelope.data_map[0], (std::pair<std::string, std::string>{"", "no key before me"}));
  EXPECT_EQ(envelope.data_map[1].first, "detail");
  EXPECT_EQ(envelope.data_map[2], (std::pair<std::string, std::string>{"after", ""}));
  std::string found;
  ASSERT_TRUE(envelope.FindDetail(&found));
  EXPECT_EQ(found, detail.Bytes());

  // Bytes that move the reader on by one head per entry are read no further
  // than the cap, whatever the count says.
  TagWriter junk;
  junk.WriteHead(kTagMap, 0);
  junk.WriteInt32(std::numeric_limits<std::int32_t>::max(), 0);
  std::string body = junk.Bytes();
  for (int i = 0; i < 100000; ++i) body += std::string("\x0C\x1C", 2);  // a zero where each key and value should be
  JovPacket flooded;
  flooded.data = body;
  ASSERT_EQ(flooded.ReadDataMap(), kTagOk);
  EXPECT_EQ(flooded.data_map.size(), static_cast<std::size_t>(JovPacket::kMaxDataEntries));
  EXPECT_FALSE(flooded.FindDetail(&found));
}

TEST_F(PacketTest, BrokenRepliesParseToNothing) {
  auto key = SessionKey::Get();
  ASSERT_TRUE(key);
  EXPECT_FALSE(ParseSocketResponse("abc", 3));  // shorter than its framing
  EXPECT_FALSE(ParseResponsePackage(""));
  EXPECT_FALSE(ParseResponsePackage(std::string(17, 'x')));  // not whole blocks
  // A decrypted envelope without a "detail" entry.
  JovPacket envelope;
  envelope.data_map.emplace_back("other", "x");
  std::string plain, body;
  envelope.Encode(&plain);
  ASSERT_TRUE(EncryptBody(plain, key->key, &body));
  EXPECT_FALSE(ParseResponsePackage(body));
  // Garbage that inflates to a huge body is capped.
  std::string bomb(kMaxInflatedBytes + 1, 'A'), packed;
  ASSERT_TRUE(EncryptBody(bomb, key->key, &packed));
  EXPECT_FALSE(ParseResponsePackage(packed));
}

// A reply stopped by a limit of the reader was not read, which the sender
// must tell apart from a reply that cannot be read at all.
TEST_F(PacketTest, RepliesStoppedByALimitSaySo) {
  auto key = SessionKey::Get();
  ASSERT_TRUE(key);
  struct Case {
    const char* what;
    std::string frame;
    bool over_limit;
  };
  const Case cases[] = {
      {"a refusal", vcollector::BuildReplyFrame(-1, key->key), false},
      {"inflating past the cap", vcollector::BuildReplyFrame(-1, key->key, vcollector::ReplyLoad::kInflates), true},
      {"nested past the codec's depth", vcollector::BuildReplyFrame(-1, key->key, vcollector::ReplyLoad::kNested),
       true},
      {"garbage", std::string(200, '\x5a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.frame.size(), kMaxFrameBytes) << c.what;
    bool over = false;
    auto sock = ParseSocketResponse(c.frame.data(), c.frame.size(), &over);
    ASSERT_TRUE(sock) << c.what;
    auto response = ParseResponsePackage(sock->body, &over);
    EXPECT_EQ(over, c.over_limit) << c.what;
    if (c.over_limit) {
      EXPECT_FALSE(response) << c.what;
    }
  }
  // The envelope itself: nesting in a map entry is noticed by its reader.
  TagWriter deep;
  deep.WriteHead(kTagMap, 0);
  deep.WriteInt32(1, 0);
  deep.WriteString("k", 0);
  for (int i = 0; i < 80; ++i) deep.WriteHead(kTagStructBegin, i == 0 ? 1 : 0);
  for (int i = 0; i < 80; ++i) deep.WriteHead(kTagStructEnd, 0);
  TagReader in(deep.Data(), deep.Length());
  TagMap map;
  EXPECT_NE(in.ReadMap(&map, 0, true), kTagOk);
  EXPECT_TRUE(in.TooDeep());
  TagReader shallow(deep.Data(), 3);
  EXPECT_NE(shallow.ReadMap(&map, 0, true), kTagOk);
  EXPECT_FALSE(shallow.TooDeep());
}

TEST_F(PacketTest, PaddingAlwaysAddsBytes) {
  std::string key = "0123456789ABCDEF", out, plain;
  for (std::size_t n : {0u, 1u, 100u, 5000u}) {
    ASSERT_TRUE(EncryptBody(std::string(n, 'q'), key, &out));
    EXPECT_EQ(out.size() % 16, 0u);
    ASSERT_TRUE(DecryptBody(out, key, &plain));
    EXPECT_EQ(plain, std::string(n, 'q'));
  }
  std::string gz;
  ASSERT_EQ(GzDeflate("hello", &gz), 1);
  ASSERT_EQ(GzInflate(gz + "trailing", &plain), 0);
  EXPECT_EQ(plain, "hello");
  EXPECT_EQ(GzInflate(gz.substr(0, gz.size() - 3), &plain), -1);
}

// With the OS generator failing there is no session key: no packet is made
// under any fixed key, and packing works again once the generator does.
// Runs in a fresh process (the key is made once per process).
int PackWithoutGenerator() {
  testsupport::MachineSetup desc;
  desc.extra = {{"random_fails", true}};
  testsupport::TempMachine machine(desc);
  std::string packet;
  PackError err = PackError::kNone;
  bool built = BuildSocketPacket("ev", {{"a", "b"}}, &packet, &err);
  bool generated = SessionKey::Generate().has_value();
  machine.Update([](nlohmann::json& j) { j["random_fails"] = false; });
  bool later = BuildSocketPacket("ev", {{"a", "b"}}, &packet, nullptr);
  return !built && err == PackError::kNoSessionKey && !generated && later ? 0 : 1;
}

TEST(SessionKeyDeathTest, NoKeyWithoutTheGenerator) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(PackWithoutGenerator()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
