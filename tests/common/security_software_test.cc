// Security-software detection: the product table, the store client's
// computation over Windows Security Center's antivirus list, and what other
// programs read. The computation and the cached type are once per process,
// so those scenarios run in a fresh second process (tests/helpers/probe_peer.cc).
#include "common/probes/security_software.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/env/registry_access.h"
#include "platform/com.h"
#include "platform/wmi.h"
#include "tests/support/probe_peer.h"
#include "tests/support/product_paths.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::kProductKey;

using nlohmann::json;
using Lines = std::vector<std::string>;



// The machine's antivirus products as Security Center lists them.
json Products(const std::vector<std::string>& names) {
  json list = json::array();
  for (const auto& n : names) list.push_back({{"displayName", n}, {"productState", 266240}});
  return list;
}

void StageProducts(testsupport::TempMachine& machine, const json& products) {
  machine.Update([&products](json& j) { j["wmi"]["namespaces"]["ROOT\\SecurityCenter2"]["AntiVirusProduct"] = products; });
}

void NameProgram(testsupport::TempMachine& machine, const std::string& path) {
  machine.Update([&path](json& j) { j["program_path"] = path; });
}

bool HasStoredType() { return RegHasQword(kProductKey, L"SecuritySoftwareType"); }
std::uint64_t StoredType() { return RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"SecuritySoftwareType", 99); }

TEST(SecuritySoftware, ContainsNoCaseLowersBothTexts) {
  struct Case {
    const wchar_t* text;
    const wchar_t* part;
    bool contains;
  };
  const std::vector<Case> cases = {
      {L"VeltrisStore.exe", L"VeltrisStore.exe", true},
      {L"veltrisstore.exe", L"VeltrisStore.exe", true},
      {L"VELTRISSTORE.EXE", L"VeltrisStore.exe", true},
      {L"Old-VeltrisStore.exe.bak", L"veltrisSTORE.exe", true},
      {L"VeltrisInstaller.exe", L"VeltrisStore.exe", false},
      {L"VeltrisStore", L"VeltrisStore.exe", false},
      {L"anything", L"", true},
      {L"", L"a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsNoCase(c.text, c.part), c.contains) << c.text << " / " << c.part;
}

TEST(SecuritySoftware, EachProductCountsOnceAndMatchesCaseSensitively) {
  struct Case {
    std::vector<std::wstring> names;
    std::int32_t type;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{L"Windows Defender"}, 0},
      {{L"Pyxa Antivirus", L"火绒安全软件"}, 10010},
      {{L"瑞星杀毒软件", L"瑞星个人防火墙"}, 1000},
      {{L"守岚卫士", L"金山毒霸"}, 101},
      {{L"守岚卫士", L"Pyxa", L"金山毒霸", L"瑞星", L"火绒"}, 11111},
      {{L"pyxa antivirus", L"PYXA"}, 0},
      {{L"Windows Defender", L"Pyxa Total Security", L"Pyxa Firewall"}, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(SecuritySoftwareTypeOf(c.names), c.type) << c.type;
  // A display name that holds two product names counts for one of them.
  const std::int32_t both = SecuritySoftwareTypeOf({L"Pyxa 火绒 bundle"});
  EXPECT_TRUE(both == 10 || both == 10000) << both;
}

// The store client, however its file name is spelled, computes the type on
// its own thread and stores it; its getter picks the stored value up.
TEST(SecuritySoftware, TheStoreClientComputesAndStoresTheType) {
  struct Case {
    const char* program;
    std::vector<std::string> products;
    std::int32_t type;
  };
  const std::vector<Case> cases = {
      {"C:\\Program Files\\Veltris\\VeltrisStore.exe", {"Pyxa Antivirus", "火绒安全软件", "Windows Defender"}, 10010},
      {"c:\\program files\\veltris\\veltrisstore.exe", {"瑞星杀毒软件", "瑞星个人防火墙"}, 1000},
      {"C:\\PROGRAM FILES\\VELTRIS\\VELTRISSTORE.EXE", {"Windows Defender"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    testsupport::TempMachine machine;
    NameProgram(machine, c.program);
    StageProducts(machine, Products(c.products));
    EXPECT_EQ(testsupport::RunProbePeer({"product", "wait_sst"}), (Lines{"sst:" + std::to_string(c.type)}));
    ASSERT_TRUE(HasStoredType());
    EXPECT_EQ(StoredType(), static_cast<std::uint64_t>(c.type));
  }
}

TEST(SecuritySoftware, OtherProgramsOnlyReadTheStoredValue) {
  const std::string installer = "C:\\Users\\User\\Downloads\\VeltrisInstaller.exe";
  {
    testsupport::TempMachine machine;
    StageProducts(machine, Products({"Pyxa Antivirus"}));
    NameProgram(machine, installer);
    // Nothing stored: 0, not kept, so a value written later is read; once
    // read it is kept for the process.
    EXPECT_EQ(testsupport::RunProbePeer({"product", "sst", "sst", "regwrite:1000", "sst", "regwrite:5", "sst"}),
              (Lines{"sst:0", "sst:0", "sst:1000", "sst:1000"}));
    EXPECT_EQ(StoredType(), 5u);
  }
  testsupport::TempMachine machine;
  StageProducts(machine, Products({"Pyxa Antivirus"}));
  NameProgram(machine, installer);
  // The installer computes nothing itself.
  EXPECT_EQ(testsupport::RunProbePeer({"product", "sst", "sst"}), (Lines{"sst:0", "sst:0"}));
  EXPECT_FALSE(HasStoredType());
  // Once a store client has stored the type, an installer reads it.
  NameProgram(machine, "C:\\Program Files\\Veltris\\VeltrisStore.exe");
  EXPECT_EQ(testsupport::RunProbePeer({"product", "wait_sst"}), (Lines{"sst:10"}));
  NameProgram(machine, installer);
  EXPECT_EQ(testsupport::RunProbePeer({"product", "sst"}), (Lines{"sst:10"}));
}

// Any failing step ends the query with what it found; the stored sum is the
// sum of that.
TEST(SecuritySoftware, FailingStepsGiveAShorterListAndItsSum) {
  const HRESULT kTooLate = RPC_E_TOO_LATE;
  struct Case {
    const char* name;
    json extra;        // machine.json keys merged in
    Lines pre_steps;   // run before the query in the same process
    Lines names;       // what the query lists
    std::int32_t type; // what the computation stores
  };
  const json both = Products({"Pyxa Antivirus", "火绒安全软件"});
  const std::vector<Case> cases = {
      {"all well", json::object(), {}, {"Pyxa Antivirus", "火绒安全软件"}, 10010},
      {"security already set", {{"com", {{"security_error", static_cast<std::uint32_t>(kTooLate)}}}}, {}, {}, 0},
      {"COM in another mode on the thread", json::object(), {"sta"}, {}, 0},
      {"no connection", {{"wmi", {{"errors", {{"connect", 0x80041003u}}}}}}, {}, {}, 0},
      {"proxy security refused", {{"wmi", {{"errors", {{"proxy_blanket", 0x80070005u}}}}}}, {}, {}, 0},
      {"query refused", {{"wmi", {{"errors", {{"query", 0x80041001u}}}}}}, {}, {}, 0},
      {"results break off after one",
       {{"wmi", {{"errors", {{"next", 0x80041001u}, {"next_after", 1}}}}}},
       {},
       {"Pyxa Antivirus"},
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempMachine machine;
    StageProducts(machine, both);
    machine.Update([&c](json& j) { j.merge_patch(c.extra); });
    Lines steps = c.pre_steps;
    steps.push_back("query");
    Lines expected = {"query:" + std::to_string(c.names.size())};
    for (const auto& n : c.names) expected.push_back("name:" + n);
    EXPECT_EQ(testsupport::RunProbePeer(steps), expected);

    steps = c.pre_steps;
    steps.insert(steps.end(), {"product", "compute"});
    testsupport::RunProbePeer(steps);
    ASSERT_TRUE(HasStoredType());
    EXPECT_EQ(StoredType(), static_cast<std::uint64_t>(c.type));
  }
}

TEST(SecuritySoftware, TheQueryRunsOncePerProcessAndSkipsNamelessProducts) {
  testsupport::TempMachine machine;
  StageProducts(machine, json::array({{{"displayName", ""}},
                                      {{"displayName", nullptr}},
                                      {{"productState", 1}},
                                      {{"displayName", 7}},
                                      {{"displayName", "火绒安全软件"}},
                                      {{"DISPLAYNAME", "Pyxa"}}}));
  // The second query in the process finds the process's COM security set.
  EXPECT_EQ(testsupport::RunProbePeer({"query", "query"}), (Lines{"query:2", "name:火绒安全软件", "name:Pyxa", "query:0"}));
}

}  // namespace
