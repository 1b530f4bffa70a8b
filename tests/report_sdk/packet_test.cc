// Report packets: the frame layout, decryption at the service's side with
// the test key pair, reply parsing, and the mends (no built-in session key,
// frame cap, hostile replies).
#include <gtest/gtest.h>

#include <random>

#include "platform/random.h"
#include "report/lumvar_config.h"
#include "report/packet_crypto.h"
#include "report/report_packet.h"
#include "report/session_key.h"
#include "tests/support/report_test_keys.h"
#include "tests/support/temp_machine.h"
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
  testsupport::MachineSpec desc;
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
