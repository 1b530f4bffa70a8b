// Packets, client kinds and their JSON form.
#include <gtest/gtest.h>

#include <regex>

#include "ipc/client_type.h"
#include "ipc/ipc_packet.h"
#include "tests/support/temp_machine.h"

namespace {

using ipc::ClientType;
using ipc::IpcPacket;
using ipc::MsgId;
using nlohmann::json;

// Each listed kind is paired with its expected name. Zero, a negative value, ids that fall between
// table entries (10007, 10012) and an id past the last entry (99999) all come back as "UNKNOWN"
// rather than failing.
TEST(ClientTypeName, NamesFromTheTableAndUnknownForTheRest) {
  struct Case {
    std::int32_t kind;
    const char* name;
  } cases[] = {{0, "UNKNOWN"},          {10001, "AppStore"},        {10006, "Assistant"},
               {10007, "UNKNOWN"},      {10008, "Installer"},       {10011, "InstallerDownloader"},
               {10012, "UNKNOWN"},      {10015, "kAiAssistant"},    {10018, "kAiDocSeeker"},
               {20001, "PczqxSdk"},     {80001, "AppletSdkAdapter"}, {-5, "UNKNOWN"},
               {99999, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_EQ(ipc::ClientTypeName(c.kind), c.name) << c.kind;
  // The game SDK's name is unique in the table.
  std::string game = ipc::ClientTypeName(30001);
  EXPECT_NE(game, "UNKNOWN");
  // This loop calls ClientTypeName for every id from 10001 to 80001. Each id that has a name other
  // than "UNKNOWN" must not reuse the name of 30001.
  for (int k = 10001; k <= 80001; ++k) {
    if (k != 30001 && ipc::ClientTypeName(k) != "UNKNOWN") {
      EXPECT_NE(ipc::ClientTypeName(k), game);
    }
  }
}

class PacketTest : public testsupport::MachineTest {};

TEST_F(PacketTest, NewPacketCarriesEveryOptionalKeyButTheReplyChannel) {
  IpcPacket p(ClientType::kInstaller, ClientType::kAppStore, MsgId::kLaunchMarket, json{{"content", "x"}}, true);
  json j = ipc::IpcPacketToJson(p);
  for (const char* key : {"from", "to", "msg_id", "data", "uac", "handle_self_ipc", "send_time_us", "unique_id",
                          "from_process_id", "to_process_id"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // A fresh packet carries every other optional key, but not response_channel.
  EXPECT_FALSE(j.contains("response_channel"));
  // No target process was given to the constructor, so to_process_id is written as 0.
  EXPECT_EQ(j["to_process_id"], 0);
  EXPECT_EQ(j["uac"], true);  // the test machine runs elevated
  // unique_id must be uppercase hex in groups of 8-4-4-4-12 characters, separated by hyphens.
  EXPECT_TRUE(std::regex_match(j["unique_id"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
}

TEST_F(PacketTest, BytesAreCompactSortedWithOneTrailingNul) {
  IpcPacket p;
  p.from = ClientType::kInstaller;
  p.to = ClientType::kPczqxSdk;
  p.msg_id = MsgId::kInstallerState;
  p.data = json{{"state", "cancel_install"}, {"hwnd", 0}, {"name", "\xC3\xA9t\xC3\xA9"}};
  p.uac = false;
  p.to_process_id = 0;
  p.send_time_us = 12;
  std::string bytes = ipc::PacketBytes(p);
  // The keys come out in sorted order, at the top level and inside data, with no whitespace. The
  // UTF-8 bytes of "été" are written raw, not escaped, and exactly one NUL follows the closing
  // brace. Fields left unset on a default packet, such as unique_id and handle_self_ipc, are
  // absent.
  EXPECT_EQ(bytes, std::string("{\"data\":{\"hwnd\":0,\"name\":\"\xC3\xA9t\xC3\xA9\",\"state\":\"cancel_install\"},"
                               "\"from\":10008,\"msg_id\":80005,\"send_time_us\":12,\"to\":20001,"
                               "\"to_process_id\":0,\"uac\":false}") +
                       std::string(1, '\0'));
  // The size passed includes the trailing NUL. Parsing and writing again must give the same bytes.
  auto back = ipc::PacketFromBytes(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(ipc::PacketBytes(*back), bytes);
}

// from, to and msg_id must be numbers, and data must be present, though null is accepted. An
// optional key that is present must have its type: uac a boolean, send_time_us non-negative,
// unique_id a string. Unknown keys are ignored, and a top level that is not an object is refused.
TEST(PacketFromJson, RequiredKeysAndTypes) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"from":1,"to":2,"msg_id":3,"data":null})", true},
      {R"({"from":1,"to":2,"msg_id":3})", false},  // no data
      {R"({"to":2,"msg_id":3,"data":1})", false},
      {R"({"from":"1","to":2,"msg_id":3,"data":1})", false},
      {R"({"from":1,"to":2,"msg_id":3,"data":1,"uac":null})", false},
      {R"({"from":1,"to":2,"msg_id":3,"data":1,"uac":1})", false},
      {R"({"from":1,"to":2,"msg_id":3,"data":1,"send_time_us":-1})", false},
      {R"({"from":1,"to":2,"msg_id":3,"data":1,"unique_id":5})", false},
      {R"({"from":1,"to":2,"msg_id":3,"data":1,"response_channel":"a","extra":[1]})", true},
      {R"([1,2])", false},
      // A floating-point kind or id is cut to a whole number; one that no
      // int32 holds is refused, not converted (an undefined conversion).
      {R"({"from":1.5,"to":2,"msg_id":3,"data":1})", true},
      {R"({"from":12E34,"to":2,"msg_id":3,"data":1})", false},
      {R"({"from":1,"to":2,"msg_id":-3e9,"data":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc::IpcPacketFromJson(json::parse(c.text)).has_value(), c.accepted) << c.text;
  }
}

TEST(PacketFromBytes, StopsAtTheBufferEndWithoutANul) {
  // A buffer without its NUL is read up to its size, never beyond.
  std::string text = R"({"from":1,"to":2,"msg_id":3,"data":7})";
  std::string buffer = text + "garbage that is not part of the buffer";
  // The size excludes the trailing text, so a parse that read past it would fail on the garbage.
  auto p = ipc::PacketFromBytes(buffer.data(), text.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data, 7);
  // One byte fewer drops the closing brace, leaving incomplete JSON, so no packet is made.
  EXPECT_FALSE(ipc::PacketFromBytes(buffer.data(), text.size() - 1));
}

TEST(PacketFromBytes, DataNestedPastTheBoundIsNoPacket) {
  // Handling a packet copies and dumps its data, once per level of nesting.
  auto packet = [](int levels) {
    // The data value is `levels` nested empty arrays; for example, packet(2) gives "data":[[]].
    return R"({"from":1,"to":2,"msg_id":3,"data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const std::string shallow = packet(63);  // with the packet's own object: 64 levels
  EXPECT_TRUE(ipc::PacketFromBytes(shallow.data(), shallow.size()));
  // At 64 array levels the outer object makes 65, one past the bound. The 10000-level case checks
  // that very deep input is refused as well.
  for (int levels : {64, 10000}) {
    const std::string deep = packet(levels);
    EXPECT_FALSE(ipc::PacketFromBytes(deep.data(), deep.size())) << levels;
  }
}

TEST(QueryRequest, BothKeysRequired) {
  EXPECT_TRUE(ipc::QueryRequestFromJson(json::parse(R"({"query_id":50001,"data":null})")));
  EXPECT_FALSE(ipc::QueryRequestFromJson(json::parse(R"({"query_id":50001})")));
  EXPECT_FALSE(ipc::QueryRequestFromJson(json::parse(R"({"data":1})")));
  // The dump sorts its keys, so "data" comes before "query_id"; kStopDownload is written as 50001.
  EXPECT_EQ(ipc::QueryRequestToJson({ipc::QueryId::kStopDownload, json{{"channel_id", 5}}}).dump(),
            R"({"data":{"channel_id":5},"query_id":50001})");
}

}  // namespace
