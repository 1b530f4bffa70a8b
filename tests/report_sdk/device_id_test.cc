// The device id generator: its text helpers, the reuse rule of GlobalMgr.db,
// its hardware inputs from the machine, and the wait for another process.
#include <gtest/gtest.h>

#include "base/hex_text.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/module.h"
#include "platform/text.h"
#include "report/device_id.h"
#include "report_harness.h"

namespace {

using namespace ZrmMacID;

const std::wstring kDb = L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\lumvar\\GlobalMgr.db";

std::string GenerateHex() {
  unsigned char id[16];
  CSeqIDGenerator generator;
  EXPECT_TRUE(generator.Generate(id));
  return BytesToHexLower(id, 16);
}

TEST(DeviceIdText, DescriptorStrings) {
  struct Case {
    std::string text;
    bool swap;
    std::string expected;
  } cases[] = {
      {"4142434445", false, "ABCDE"},       // hexadecimal pairs
      {"41424344454", false, "ABCDE"},      // a last unpaired digit is dropped
      {" 4142", false, "4142"},             // " 4" gives 0x04, not printable: the text itself, trimmed
      {"4 41", false, "@A"},                // a blank counts as the digit 0
      {"S3RIAL-NO", false, "S3RIAL-NO"},    // not hexadecimal: the text itself
      {"ABCDEFG", true, "BADCFE"},          // odd length: the last character drops out
      {"  WD-123  ", false, "WD-123"},
      {"bad\x01text", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DescriptorString(c.text, c.swap), c.expected) << c.text;
}

TEST(DeviceIdText, IdentifyStringsTakeTheHighByteFirst) {
  std::string data(512, '\0');
  const char serial[] = "1234567890ABCDEFGH  ";
  for (int w = 10, i = 0; w <= 19; ++w, i += 2) {
    data[w * 2] = serial[i + 1];
    data[w * 2 + 1] = serial[i];
  }
  EXPECT_EQ(IdentifyString(data, 10, 19), "1234567890ABCDEFGH");
  EXPECT_EQ(Md5LowerHex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

class DeviceIdTest : public testsupport::MachineTest {};

TEST_F(DeviceIdTest, WithoutAdaptersTheMacIsTheFallback) {
  unsigned char mac[6];
  EXPECT_TRUE(GetMacAddressNetbios(mac));
  EXPECT_EQ(MacText(mac), "1a2b3c4d5e6f");
}

TEST_F(DeviceIdTest, ThePciEthernetAdapterIsPreferred) {
  machine_.Update([](nlohmann::json& j) {
    j["network_adapters"] = {
        {{"name", "{wifi}"}, {"mac", "02-00-00-00-00-01"}, {"type", 71}},
        {{"name", "{usb}"}, {"mac", "02-00-00-00-00-02"}, {"type", 6}, {"media_sub_type", 1},
         {"pnp_instance_id", "USB\\VID"}},
        {{"name", "{pci}"}, {"mac", "02-00-00-00-00-03"}, {"type", 6}, {"media_sub_type", 1},
         {"pnp_instance_id", "PCI\\VEN_8086"}},
    };
  });
  unsigned char mac[6];
  ASSERT_TRUE(GetMacAddressesIphlp(mac));
  EXPECT_EQ(MacText(mac), "020000000003");
}

TEST_F(DeviceIdTest, TheIdIsTheDigestOfTheInputsAndIsReused) {
  machine_.Update([](nlohmann::json& j) {
    j["disk_identity"] = {{{"serial", "SN123"}, {"model", "Disk Model"}, {"revision", "1.0"}}};
    j["processor"]["brand"] = "Test CPU @ 3GHz";
  });
  std::string id = GenerateHex();
  EXPECT_EQ(id, Md5LowerHex("1a2b3c4d5e6f" "SN123" "Disk Model" "1.0"));
  std::string db = machine_.ReadFile(kDb);
  EXPECT_EQ(db, "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + Md5LowerHex("1a2b3c4d5e6f") +
                    "\r\nconfig3=" + Md5LowerHex("SN123Disk Model1.0") + "\r\nconfig4=" +
                    Md5LowerHex("Test CPU @ 3GHz") + "\r\nconfig5=1\r\n");
  // A new disk alone keeps the id (the MAC still matches) ...
  machine_.Update([](nlohmann::json& j) { j["disk_identity"][0]["serial"] = "OTHER"; });
  EXPECT_EQ(GenerateHex(), id);
  // ... a new processor does not.
  machine_.Update([](nlohmann::json& j) { j["processor"]["brand"] = "Another CPU"; });
  EXPECT_NE(GenerateHex(), id);
}

TEST_F(DeviceIdTest, AStoredIdThatIsNotHexIsNotReused) {
  machine_.Update([](nlohmann::json& j) { j["processor"]["brand"] = "Test CPU"; });
  std::string garbage(32, 'z');
  machine_.WriteFile(kDb, "[Profile]\r\nconfig1=" + garbage + "\r\nconfig2=" + Md5LowerHex("1a2b3c4d5e6f") +
                              "\r\nconfig3=\r\nconfig4=" + Md5LowerHex("Test CPU") + "\r\nconfig5=1\r\n");
  std::string id = GenerateHex();
  EXPECT_EQ(id, Md5LowerHex("1a2b3c4d5e6f"));
  EXPECT_NE(machine_.ReadFile(kDb).find("config1=" + id), std::string::npos);
}

// A process that died while computing the id leaves the shared state at
// "being made": the others wait a bounded time, then compute it themselves.
TEST_F(DeviceIdTest, TheWaitForAnotherProcessIsBounded) {
  std::string expected = GenerateHex();
  // The block is named after the program file: the peer's, which lies beside
  // this test binary.
  std::wstring own = platform::OwnImagePath();
  std::wstring program = platform::ToLowerWide(own.substr(0, own.find_last_of(L'\\') + 1) + L"report_peer");
  std::string name = "ZrmGuid_" + Md5LowerHex(platform::WideToUtf8(program));
  HANDLE mapping = platform::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 32, name.c_str());
  ASSERT_NE(mapping, nullptr);
  auto* block = static_cast<std::uint32_t*>(platform::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 32));
  ASSERT_NE(block, nullptr);
  block[0] = 255;
  auto peer = reporttest::StartPeer({{"REPORT_PEER", "deviceid"}});
  ASSERT_EQ(peer->Wait(), 0);
  EXPECT_EQ(peer->Lines(), std::vector<std::string>{expected});
  EXPECT_EQ(block[0], 1u);
  platform::UnmapViewOfFile(block);
  platform::CloseHandle(mapping);
}

}  // namespace
