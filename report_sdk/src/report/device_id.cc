/*
 * Derives a 16-byte device id from a MAC address, the first disk one of four probes can read, and
 * the processor brand, and shares it among processes of the same program file.
 * CSeqIDGenerator::Generate digests each part with MD5 and reuses the id kept in GlobalMgr.db when
 * CheckStoredId accepts the stored digests; otherwise it hashes the raw texts and rewrites the
 * store. InitLumvarDeviceId wraps Generate in a named shared block whose state word lets one
 * process compute while the others wait and copy. Disk texts come either from 512-byte identify
 * blocks read as 16-bit words or from descriptor strings that may be hex-encoded.
 */
#include "report/device_id.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/log_line.h"
#include "base/path_walk.h"
#include "base/user_folder_path.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/hardware.h"
#include "platform/ini_files.h"
#include "platform/kernel_objects.h"
#include "platform/known_folders.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace ZrmMacID {
namespace {

// Different lengths never match, so an empty stored value matches only an empty fresh digest.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Only trailing spaces, the padding of identify words, are dropped; leading spaces stay.
std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// An all-whitespace string comes back empty.
std::string TrimBoth(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Probes devices 0 to 15 and takes the first that returns at least 512 bytes: serial from words
// 10–19, revision 23–26 and model 27–46. False when none answers, leaving the outputs untouched.
bool IdentifyFrom(platform::DiskIdMethod method, std::string* serial, std::string* model, std::string* revision,
                  bool model_check) {
  for (int device = 0; device < 16; ++device) {
    auto data = platform::DiskIdentifyData(method, device);
    if (!data || data->size() < 512) continue;
    // Byte 54 is the first byte of the model words; with model_check a device whose model starts
    // with a zero byte is skipped.
    if (model_check && (*data)[54] == 0) continue;
    *serial = IdentifyString(*data, 10, 19);
    *model = IdentifyString(*data, 27, 46);
    *revision = IdentifyString(*data, 23, 26);
    return true;
  }
  return false;
}

// Any character other than a hex digit of either case gives -1, which callers test for as "not
// hex".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string Md5Context::Final() {
  unsigned char digest[16];
  MD5Final(digest, &ctx);
  // Raw digest bytes, not hex, so the string may hold zero bytes.
  return std::string(reinterpret_cast<char*>(digest), 16);
}

// For example "abc" gives 900150983cd24fb0d6963f7d28e17f72.
std::string Md5LowerHex(const std::string& text) {
  Md5Context c;
  c.Init();
  c.Append(text);
  std::string digest = c.Final();
  return BytesToHexLower(digest.data(), digest.size());
}

bool GetMacAddressesIphlp(unsigned char mac[6]) {
  auto adapters = platform::GetAdaptersInfo();
  if (adapters.empty()) return false;
  // Rank 0 is media subtype 1 on a PCI instance id, 1 is subtype 2, 2 is subtype 1 elsewhere, 3 is
  // a missing field or any other subtype.
  auto rank = [](const platform::NetworkAdapterInfo& a) {
    if (!a.media_sub_type || !a.pnp_instance_id) return 3;
    if (*a.media_sub_type == 1) return a.pnp_instance_id->rfind("PCI", 0) == 0 ? 0 : 2;
    if (*a.media_sub_type == 2) return 1;
    return 3;
  };
  std::size_t chosen = 0;
  // Adapter 0 is the starting choice whatever its type or rank.
  int chosen_rank = rank(adapters[0]);
  for (std::size_t i = 1; i < adapters.size(); ++i) {
    int r = rank(adapters[i]);
    // A later adapter wins only with type 6 or 23 and a strictly lower rank, so ties keep the
    // earlier one; e.g. ranks 3, 2, 0, all type 6, choose index 2.
    if ((adapters[i].type == 6 || adapters[i].type == 23) && r < chosen_rank) {
      chosen = i;
      chosen_rank = r;
    }
  }
  std::copy(adapters[chosen].address, adapters[chosen].address + 6, mac);
  // An all-zero address counts as failure even though it was copied into mac.
  return std::any_of(mac, mac + 6, [](unsigned char b) { return b != 0; });
}

// Falls back from the IP helper to a nonzero NetBIOS address to the fixed address, so mac is
// always filled and the result is always true.
bool GetMacAddressNetbios(unsigned char mac[6]) {
  if (GetMacAddressesIphlp(mac)) return true;
  if (auto nb = platform::GetNetbiosAdapterAddress()) {
    if (std::any_of(nb->begin(), nb->end(), [](unsigned char b) { return b != 0; })) {
      std::copy(nb->begin(), nb->end(), mac);
      return true;
    }
  }
  const unsigned char fallback[6] = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
  std::copy(fallback, fallback + 6, mac);
  return true;
}

// Twelve lower-case hex digits without separators; this text, not the raw bytes, is hashed.
std::string MacText(const unsigned char mac[6]) { return BytesToHexLower(mac, 6); }

bool GetDiskIdSmart(std::string* serial, std::string* model, std::string* revision) {
  return IdentifyFrom(platform::DiskIdMethod::kSmart, serial, model, revision, false);
}

bool GetDiskIdScsi(std::string* serial, std::string* model, std::string* revision) {
  // Of the three identify-block probes only this one skips devices whose model starts with a zero
  // byte.
  return IdentifyFrom(platform::DiskIdMethod::kScsi, serial, model, revision, true);
}

bool GetDiskIdSmartShared(std::string* serial, std::string* model, std::string* revision) {
  return IdentifyFrom(platform::DiskIdMethod::kSmartShared, serial, model, revision, false);
}

// Takes the first of devices 0–15 whose decoded serial has an alphanumeric character at position 0
// or 19; only the serial is pair-swapped.
bool GetDiskIdStorageQuery(std::string* serial, std::string* model, std::string* revision) {
  for (int device = 0; device < 16; ++device) {
    auto d = platform::DiskStorageDescriptor(device);
    if (!d) continue;
    std::string s = DescriptorString(d->serial, true);
    auto alnum = [&](std::size_t i) { return i < s.size() && std::isalnum(static_cast<unsigned char>(s[i])); };
    if (!alnum(0) && !alnum(19)) continue;
    *serial = s;
    *model = DescriptorString(d->product, false);
    *revision = DescriptorString(d->revision, false);
    return true;
  }
  return false;
}

// Each word is stored low byte first, so bytes 'B','A' of a word give "AB"; reading stops at the
// end of the data, giving a shorter text for a short block.
std::string IdentifyString(const std::string& identify, int first_word, int last_word) {
  std::string out;
  for (int w = first_word; w <= last_word; ++w) {
    auto i = static_cast<std::size_t>(w) * 2;
    if (i + 1 >= identify.size()) break;
    out.push_back(identify[i + 1]);  // high byte first
    out.push_back(identify[i]);
  }
  return TrimRight(out);
}

// Reads text as hex pairs, a whitespace character counting as digit 0, e.g. "4142" gives "AB".
// Decoding is given up at a non-hex character or a decoded byte that is neither zero nor
// printable; the text is then kept as it stands when wholly printable, else emptied.
std::string DescriptorString(const std::string& text, bool swap_pairs) {
  std::string result;
  bool decoded = true;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size() + 1 && decoded; i += 2) {
    // A last unpaired hex or space character is dropped, but a last other character still abandons
    // decoding.
    if (i + 1 >= text.size()) {
      if (i < text.size() && HexValue(text[i]) < 0 && !std::isspace(static_cast<unsigned char>(text[i]))) {
        decoded = false;
      }
      break;  // a last unpaired digit is dropped
    }
    int hi = std::isspace(static_cast<unsigned char>(text[i])) ? 0 : HexValue(text[i]);
    int lo = std::isspace(static_cast<unsigned char>(text[i + 1])) ? 0 : HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      decoded = false;
      break;
    }
    int b = hi * 16 + lo;
    if (b != 0 && !std::isprint(b)) {
      decoded = false;
      break;
    }
    bytes.push_back(static_cast<char>(b));
  }
  if (decoded) {
    // Decoded text ends at its first zero byte.
    result = bytes.substr(0, bytes.find('\0'));
  } else {
    for (char c : text) {
      if (!std::isprint(static_cast<unsigned char>(c))) {
        result.clear();
        break;
      }
      result.push_back(c);
    }
  }
  if (swap_pairs) {
    // The appended zero partners a final odd character, so "BADC" gives "ABCD" while "BAC" becomes
    // "AB", a zero, "C", and is cut to "AB".
    std::string s = result + '\0';
    std::size_t pairs = (result.size() + 1) / 2;
    for (std::size_t p = 0; p < pairs; ++p) std::swap(s[2 * p], s[2 * p + 1]);
    result = s.substr(0, s.find('\0'));
  }
  return TrimBoth(result);
}

// Builds the folder chain under the user's application data folder and creates GlobalMgr.db when
// absent, without reading it. Generate consults stored values only when open is set and status is
// 80, an existing file; a freshly made one is just written.
GlobalMgrDb OpenGlobalMgrDb() {
  GlobalMgrDb db;
  wchar_t buffer[MAX_PATH] = {};
  std::wstring folder;
  if (UserFolderPathW(CSIDL_APPDATA | CSIDL_FLAG_CREATE, buffer) == S_OK) {
    folder = buffer;
  }
  if (folder.empty()) {
    LOG_ONCE("the store GlobalMgr.db is skipped: no application data folder of the person's is used");
    db.status = 3;
    return db;
  }
  // Each sub-folder is appended before creation, so the second is made inside the first.
  for (const wchar_t* sub : {L"\\Morvane", L"\\lumvar"}) {
    folder += sub;
    // A folder that is there already is taken as long as it is a folder of
    // its own (a link on its way is replaced).
    if (::CreateFolderTree(folder) != ERROR_SUCCESS) {
      db.status = 3;
      return db;
    }
  }
  db.path = folder + L"\\GlobalMgr.db";
  // The folders on the way stay held while the file is made by its path: a
  // folder swapped for another program's meanwhile never gets it.
  const PathHold hold = HoldPath(db.path);
  // When not every folder on the way could be held, the file is not made.
  if (!hold.whole()) {
    db.status = 1631;
    return db;
  }
  HANDLE file = platform::CreateFileW(db.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    db.status = 1631;
    return db;
  }
  // OPEN_ALWAYS reports an existing file through the last error, which must be read before any
  // other call can change it; the handle is then closed and later access goes by path.
  const bool existed = platform::GetLastError() == ERROR_ALREADY_EXISTS;
  platform::CloseHandle(file);
  db.open = true;
  db.status = existed ? 80 : 0;
  return db;
}

// Reuse needs config1 to be 32 hex digits, the processor digest to match, the MAC or the disk
// digest to match, and no more parts available now than were stored.
bool CheckStoredId(const std::wstring& path, const std::string& mac_digest, const std::string& disk_digest,
                   const std::string& cpu_digest, bool mac_available, bool disk_available, bool cpu_available,
                   bool* legacy, unsigned char id[16]) {
  *legacy = false;
  auto read = [&](const wchar_t* key) {
    // 33 wide characters: each value is read as at most 32 characters.
    wchar_t value[33] = {};
    platform::GetPrivateProfileStringW(L"Profile", key, L"", value, 33, path.c_str());
    return platform::WideToUtf8(value);
  };
  std::string c1 = read(L"config1"), c2 = read(L"config2"), c3 = read(L"config3"), c4 = read(L"config4");
  int c5 = static_cast<int>(platform::GetPrivateProfileIntW(L"Profile", L"config5", 0, path.c_str()));
  bool match = EqualNoCase(c4, cpu_digest) && (EqualNoCase(c2, mac_digest) || EqualNoCase(c3, disk_digest));
  bool hex = c1.size() == 32 && std::all_of(c1.begin(), c1.end(), [](char c) { return HexValue(c) >= 0; });
  if (!hex) return false;
  // Each flag counts as 0 or 1, giving counts from 0 to 3.
  int stored = !c2.empty() + !c3.empty() + !c4.empty();
  int available = mac_available + disk_available + cpu_available;
  // The legacy case: config5 missing or 0 (files written here carry 1), a processor brand present,
  // config2 and config3 not both filled, and available between stored and 2; e.g. config2 and
  // config4 stored, no disk now. Reuse is then refused and Generate mixes the brand into the new
  // id.
  if (c5 == 0 && cpu_available && !(!c2.empty() && !c3.empty()) && available < 3 && available >= stored) {
    *legacy = true;
    return false;
  }
  if (!match || available > stored) return false;
  // The first digit of each pair is the high nibble.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(HexValue(c1[2 * i]) * 16 + HexValue(c1[2 * i + 1]));
  return true;
}

bool WriteGlobalMgrDb(const std::wstring& path, const std::string& id_hex, const std::string& mac_digest,
                      const std::string& disk_digest, const std::string& cpu_digest) {
  // config5=1 keeps the legacy branch from applying on later runs; an absent part is written as an
  // empty value, lowering the stored count.
  const std::string text = "[Profile]\r\nconfig1=" + id_hex + "\r\nconfig2=" + mac_digest + "\r\nconfig3=" + disk_digest +
                           "\r\nconfig4=" + cpu_digest + "\r\nconfig5=1\r\n";
  return WriteWholeFile(path, text) == ERROR_SUCCESS;
}

// Digests are always computed, but reuse is tried only for an existing store. A new id is the MD5
// of the MAC text, then serial, model and revision when a disk was read, and the brand only in the
// legacy case. The store is written whenever open, replacing what it held. Always true.
bool CSeqIDGenerator::Generate(unsigned char id[16]) {
  unsigned char mac[6];
  GetMacAddressNetbios(mac);
  std::string mac_text = MacText(mac);
  std::string serial, model, revision;
  // The first probe to succeed fills the strings and stops the chain.
  bool disk = GetDiskIdSmart(&serial, &model, &revision) || GetDiskIdScsi(&serial, &model, &revision) ||
              GetDiskIdStorageQuery(&serial, &model, &revision) ||
              GetDiskIdSmartShared(&serial, &model, &revision);
  std::string brand = platform::ProcessorBrand();
  std::string mac_digest = Md5LowerHex(mac_text);
  std::string disk_digest = disk ? Md5LowerHex(serial + model + revision) : std::string();
  std::string cpu_digest = brand.empty() ? std::string() : Md5LowerHex(brand);
  GlobalMgrDb db = OpenGlobalMgrDb();
  bool legacy = false;
  if (db.open && db.status == 80 &&
      CheckStoredId(db.path, mac_digest, disk_digest, cpu_digest, true, disk, !brand.empty(), &legacy, id)) {
    return true;
  }
  std::string input = mac_text;
  if (disk) input += serial + model + revision;
  if (legacy) input += brand;
  Md5Context c;
  c.Init();
  c.Append(input);
  std::string digest = c.Final();
  std::copy(digest.begin(), digest.end(), id);
  if (db.open) WriteGlobalMgrDb(db.path, BytesToHexLower(id, 16), mac_digest, disk_digest, cpu_digest);
  return true;
}

}  // namespace ZrmMacID

namespace {

// Layout of the shared block: the state word at 0, the id bytes at 16.
struct SharedIdBlock {
  // 0 until claimed (a new mapping starts zeroed), 255 while a process computes, 1 once the id is
  // published.
  std::uint32_t state;
  std::uint32_t pad[3];
  unsigned char id[16];
};

// How long a process waits for another one that computes the id; a process
// that died while computing must not block the others for ever.
constexpr std::uint64_t kWaitForOtherMs = 5000;

}  // namespace

// A non-empty text is kept as it is. The mapping name is the MD5 of the lower-cased own image
// path, so processes of one program file share a block whatever the path's case; without a mapping
// or view the id is computed here alone.
void InitLumvarDeviceId(std::string* text) {
  if (!text->empty()) return;
  unsigned char id[16] = {};
  std::wstring program = platform::ToLowerWide(platform::OwnImagePath());
  std::string name = "ZrmGuid_" + ZrmMacID::Md5LowerHex(platform::WideToUtf8(program));
  // The mapping stays open for the life of the process.
  HANDLE mapping = platform::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                sizeof(SharedIdBlock), name.c_str());
  void* view = mapping ? platform::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedIdBlock)) : nullptr;
  ZrmMacID::CSeqIDGenerator generator;
  if (view == nullptr) {
    generator.Generate(id);
  } else {
    auto* block = static_cast<SharedIdBlock*>(view);
    std::atomic_ref<std::uint32_t> state(block->state);
    std::uint32_t expected = 0;
    // Only the process that swaps 0 for 255 computes first; the others wait.
    if (state.compare_exchange_strong(expected, 255)) {
      generator.Generate(id);
      std::copy(id, id + 16, block->id);
      // The state turns 1 only after the id bytes are copied, so a reader that sees 1 sees the
      // whole id.
      state.exchange(1);
    } else {
      std::uint64_t start = platform::GetTickCount64();
      while (state.load() == 255 && platform::GetTickCount64() - start < kWaitForOtherMs) platform::SwitchToThread();
      if (state.load() == 1) {
        std::copy(block->id, block->id + 16, id);
      } else {
        // The other process did not finish: compute here and publish.
        generator.Generate(id);
        std::copy(id, id + 16, block->id);
        state.exchange(1);
      }
    }
  }
  *text = BytesToHexLower(id, 16);
}
