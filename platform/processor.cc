/*
 * Answers CPUID leaves and two processor-feature queries for the layer's machine. Cpuid always
 * asks the host first, then, when the machine config holds a "processor" object, rewrites only the
 * registers of the leaves that object stages. Chars packs text into registers, SetBit sets or
 * clears single bits, and Get reads typed values with a fallback. IsProcessorFeaturePresent uses
 * the host's /proc/cpuinfo flags as the defaults of two machine settings.
 */
#include "platform/processor.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/machine.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {
namespace {

void HostCpuid(unsigned leaf, unsigned regs[4]) {
  // Registers are zeroed first, so a host without CPUID reports all zeros; only sub-leaf 0 is ever
  // asked.
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
#else
  (void)leaf;
#endif
}

// Four characters of a text as a register (little-endian), zero-padded.
unsigned Chars(const std::string& text, std::size_t offset) {
  // Example: Chars("ab", 0) is 'a' | 'b' << 8, and the two bytes past the end of the text stay
  // zero.
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = offset + i;
    const unsigned char c = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
    value |= static_cast<unsigned>(c) << (8 * i);
  }
  return value;
}

void SetBit(unsigned* reg, int bit, bool on) {
  if (on) {
    *reg |= 1u << bit;
  } else {
    *reg &= ~(1u << bit);
  }
}

// A flag of the host's /proc/cpuinfo.
bool HostCpuFlag(const std::string& flag) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Only the first line starting with "flags" is read, and a miss there ends the search; a line
    // with no ':' is split whole, since npos + 1 wraps to 0.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string word;
    while (words >> word) {
      if (word == flag) return true;
    }
    return false;
  }
  return false;
}

std::string VendorText(const nlohmann::json& p) {
  // A vendor that is not a string falls back to the host's text, built from leaf 0's EBX, EDX and
  // ECX in that order.
  if (p.contains("vendor") && p["vendor"].is_string()) return p["vendor"].get<std::string>();
  unsigned r[4];
  HostCpuid(0, r);
  std::string text(12, '\0');
  std::memcpy(text.data(), &r[1], 4);
  std::memcpy(text.data() + 4, &r[3], 4);
  std::memcpy(text.data() + 8, &r[2], 4);
  return text;
}

template <typename T>
T Get(const nlohmann::json& p, const char* key, T fallback) {
  // Missing, null or wrong-typed values give the fallback, because get throws on a type mismatch.
  if (!p.contains(key) || p[key].is_null()) return fallback;
  try {
    return p[key].get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

void Cpuid(int registers[4], int leaf) {
  unsigned r[4];
  const unsigned l = static_cast<unsigned>(leaf);
  HostCpuid(l, r);
  auto config = MachineConfig();
  const nlohmann::json* staged = MachineValue(*config, "processor");
  if (staged != nullptr && staged->is_object()) {
    const nlohmann::json& p = *staged;
    const std::string vendor = VendorText(p);
    // The vendor picks which bit "virtualization" drives: VMX in leaf 1 for Intel, SVM in leaf
    // 0x80000001 for any other vendor.
    const bool intel = vendor == "GenuineIntel";
    const nlohmann::json* hv = p.contains("hypervisor") ? &p["hypervisor"] : nullptr;
    // A staged false counts as staged with an empty vendor, so leaf 1 bit 31 is cleared and every
    // hypervisor leaf reads as zeros.
    const bool hv_staged = hv != nullptr && !hv->is_null();
    const std::string hv_vendor = hv_staged && hv->is_string() ? hv->get<std::string>() : std::string();
    const bool microsoft = hv_vendor == "Microsoft Hv";
    if (l == 0) {
      r[0] = Get<unsigned>(p, "max_leaf", r[0]);
      // Leaf 0 carries the vendor text in EBX, EDX, ECX order, not EBX, ECX, EDX.
      r[1] = Chars(vendor, 0);
      r[3] = Chars(vendor, 4);
      r[2] = Chars(vendor, 8);
    } else if (l == 1) {
      if (p.contains("virtualization") && intel) SetBit(&r[2], 5, Get<bool>(p, "virtualization", false));
      if (hv_staged) SetBit(&r[2], 31, !hv_vendor.empty());
      if (p.contains("avx")) SetBit(&r[2], 28, Get<bool>(p, "avx", false));
      if (p.contains("aes")) SetBit(&r[2], 25, Get<bool>(p, "aes", false));
      if (p.contains("movbe")) SetBit(&r[2], 22, Get<bool>(p, "movbe", false));
    } else if (l == 7) {
      if (p.contains("avx2")) SetBit(&r[1], 5, Get<bool>(p, "avx2", false));
    } else if (l == 0x80000001u) {
      if (p.contains("virtualization") && !intel) SetBit(&r[2], 2, Get<bool>(p, "virtualization", false));
    } else if (l >= 0x80000002u && l <= 0x80000004u && p.contains("brand")) {
      // The cut to 47 characters keeps the last of the 48 bytes zero; leaf 0x80000003 takes
      // characters 16 to 31.
      const std::string brand = Get<std::string>(p, "brand", "").substr(0, 47);
      const std::size_t base = (l - 0x80000002u) * 16;
      for (int i = 0; i < 4; ++i) r[i] = Chars(brand, base + 4 * static_cast<std::size_t>(i));
    } else if (l == 0x80000000u && p.contains("brand")) {
      // The highest extended leaf is raised so that callers go on to read the staged brand leaves.
      if (r[0] < 0x80000004u) r[0] = 0x80000004u;
    } else if (l >= 0x40000000u && l <= 0x400000FFu && hv_staged) {
      // Every leaf in the hypervisor range is cleared first; only 0x40000000, 0x40000001 and
      // 0x40000003 get staged values.
      r[0] = r[1] = r[2] = r[3] = 0;
      if (!hv_vendor.empty()) {
        if (l == 0x40000000u) {
          r[0] = Get<unsigned>(p, "hypervisor_max_leaf", 0x4000000Bu);
          r[1] = Chars(hv_vendor, 0);
          r[2] = Chars(hv_vendor, 4);
          r[3] = Chars(hv_vendor, 8);
        } else if (l == 0x40000001u) {
          r[0] = Chars(Get<std::string>(p, "hypervisor_interface", microsoft ? "Hv#1" : ""), 0);
        } else if (l == 0x40000003u) {
          r[1] = Get<unsigned>(p, "hypervisor_features_ebx", microsoft ? 0x800u : 0u);
        }
      }
    }
  }
  for (int i = 0; i < 4; ++i) registers[i] = static_cast<int>(r[i]);
}

BOOL IsProcessorFeaturePresent(DWORD feature) {
  // Each feature falls back to the host flag when its machine setting is absent.
  if (feature == PF_VIRT_FIRMWARE_ENABLED) {
    return MachineSetting<bool>("processor/virtualization_firmware", HostCpuFlag("vmx") || HostCpuFlag("svm"))
               ? TRUE
               : FALSE;
  }
  if (feature == PF_SECOND_LEVEL_ADDRESS_TRANSLATION) {
    return MachineSetting<bool>("processor/slat", HostCpuFlag("ept") || HostCpuFlag("npt")) ? TRUE : FALSE;
  }
  return FALSE;
}

}  // namespace platform
