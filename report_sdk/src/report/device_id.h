// The device id: 16 bytes derived from a MAC address, the first readable
// disk's identity and the processor's brand, kept with their digests in
// GlobalMgr.db so that small hardware changes keep the id. Processes of the
// same program file share the id through a named mapping of the platform
// (it stands where a shared section of the program's image would be).
#pragma once

#include <cstdint>
#include <string>

#include "base/md5.h"

namespace ZrmMacID {

struct Md5Context {
  MD5_CTX ctx;
  void Init() { MD5Init(&ctx); }
  void Append(const std::string& bytes) { MD5Update(&ctx, bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
  // The 16 digest bytes.
  std::string Final();
};

// 32 lower-case hexadecimal digits of the MD5 of `text`.
std::string Md5LowerHex(const std::string& text);

bool GetMacAddressesIphlp(unsigned char mac[6]);
// Always true: 1A-2B-3C-4D-5E-6F when no adapter gives an address.
bool GetMacAddressNetbios(unsigned char mac[6]);
std::string MacText(const unsigned char mac[6]);

bool GetDiskIdSmart(std::string* serial, std::string* model, std::string* revision);
bool GetDiskIdScsi(std::string* serial, std::string* model, std::string* revision);
bool GetDiskIdStorageQuery(std::string* serial, std::string* model, std::string* revision);
bool GetDiskIdSmartShared(std::string* serial, std::string* model, std::string* revision);
std::string IdentifyString(const std::string& identify, int first_word, int last_word);
std::string DescriptorString(const std::string& text, bool swap_pairs);

struct GlobalMgrDb {
  std::wstring path;
  bool open = false;
  int status = 0;  // 80 existed, 0 made, 1631 open/create failed, 3 folder missing
};
GlobalMgrDb OpenGlobalMgrDb();
// Whether the stored id may be reused; on a match the id bytes are written
// to `id`. A config1 that is not 32 hexadecimal digits is never reused.
bool CheckStoredId(const std::wstring& path, const std::string& mac_digest, const std::string& disk_digest,
                   const std::string& cpu_digest, bool mac_available, bool disk_available, bool cpu_available,
                   bool* legacy, unsigned char id[16]);
bool WriteGlobalMgrDb(const std::wstring& path, const std::string& id_hex, const std::string& mac_digest,
                      const std::string& disk_digest, const std::string& cpu_digest);

class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator() = default;
  // Computes or reuses the id into `id`; true.
  bool Generate(unsigned char id[16]);
};

}  // namespace ZrmMacID

// The device id text of this process (32 lower-case hexadecimal digits),
// made once; processes of the same program file agree on it.
void InitLumvarDeviceId(std::string* text);
