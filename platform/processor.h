// The machine's processor as CPUID and IsProcessorFeaturePresent report it.
//
// Every leaf starts from the host's own CPUID answer (zeros on a host without
// CPUID); machine.json's "processor" object overrides what a test stages:
//   "vendor"                  12-character vendor text of leaf 0 ("GenuineIntel", "AuthenticAMD", ...)
//   "max_leaf"                highest standard leaf (leaf 0 EAX)
//   "brand"                   brand text of leaves 0x80000002..4 (at most 47 characters)
//   "virtualization"          the VMX bit (leaf 1 ECX bit 5) for an Intel vendor, the SVM bit
//                             (leaf 0x80000001 ECX bit 2) for any other
//   "hypervisor"              null/absent: the host's; false: no hypervisor (leaf 1 ECX bit 31 clear);
//                             a vendor text (leaf 0x40000000 EBX ECX EDX), e.g. "Microsoft Hv"
//   "hypervisor_max_leaf"     leaf 0x40000000 EAX (default 0x4000000B)
//   "hypervisor_interface"    leaf 0x40000001 EAX as four characters (default "Hv#1" for
//                             "Microsoft Hv", else 0)
//   "hypervisor_features_ebx" leaf 0x40000003 EBX (default 0x800 for "Microsoft Hv", else 0)
//   "avx", "aes", "movbe"     leaf 1 ECX bits 28, 25 and 22
//   "avx2"                    leaf 7 EBX bit 5
//   "virtualization_firmware" IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED)
//   "slat"                    IsProcessorFeaturePresent(PF_SECOND_LEVEL_ADDRESS_TRANSLATION)
// The two features default to the host's /proc/cpuinfo flags ("vmx"/"svm",
// and "ept"/"npt").
#pragma once

#include "platform/win_types.h"

constexpr DWORD PF_SECOND_LEVEL_ADDRESS_TRANSLATION = 20;
constexpr DWORD PF_VIRT_FIRMWARE_ENABLED = 21;

namespace platform {

// EAX, EBX, ECX, EDX of a CPUID leaf (sub-leaf 0), as __cpuid fills them.
void Cpuid(int registers[4], int leaf);

// The processor features above; FALSE for every other feature.
BOOL IsProcessorFeaturePresent(DWORD feature);

}  // namespace platform
