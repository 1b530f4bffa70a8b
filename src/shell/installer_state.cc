/*
 * Three install-pipeline helpers that share no state. One serialises an installer-state record and
 * sends it over IPC twice, once per elevation mode. One launches the product's uninstaller with
 * force and cancel options. One rebuilds an icon file from the executable's icon group: it copies
 * the group header, then for each entry writes a 16-byte directory record pointing at where that
 * image is appended, looking each image up by its resource id.
 */
#include "src/shell/installer_state.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "base/logger.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/process/command_builder.h"
#include "common/process/process_utils.h"
#include "ipc/ipc_packet.h"
#include "ipc/ipc_sender.h"
#include "platform/files.h"
#include "platform/resources.h"

namespace {

using json = nlohmann::json;

// Seeks to an absolute offset, then writes; counts as success only if every byte was written.
bool WriteAt(HANDLE file, std::int64_t offset, const void* data, DWORD size) {
  LARGE_INTEGER position;
  position.QuadPart = offset;
  if (!platform::SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return false;
  DWORD written = 0;
  return platform::WriteFile(file, data, size, &written) && written == size;
}

}  // namespace

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<std::int32_t> hwnd) {
  LOG("send state:{}", state);
  InstallerStateInfo info{state, product_id, hwnd};
  // Replaces invalid UTF-8 instead of throwing, and the dumped text is wrapped as a JSON string
  // value rather than an object.
  const std::string text = InstallerStateInfoToJson(info).dump(-1, ' ', false, json::error_handler_t::replace);
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::kPczqxSdk, ipc::MsgId::kInstallerState, json(text),
                                                 true);
  // The same packet goes to both instances, and one failing does not stop the other send.
  if (!ipc::Send(packet, true)) LOG("send ipc to pczqxsdk failed. is uac mode:true");
  if (!ipc::Send(packet, false)) LOG("send ipc to pczqxsdk uac failed.is uac mode:false");
}

void Uninstall() {
  const std::wstring parameters = BuildCommandLine({{"force-uninstall", "1"}, {"cancel-install", "1"}});
  const std::wstring folder = MultiInst::Instance().ComponentDir(kComponentApplication, false);
  const std::wstring uninstaller = AppendPath(folder, L"Uninstall.exe");
  if (platform::GetFileAttributesW(uninstaller.c_str()) == INVALID_FILE_ATTRIBUTES) {
    LOG("uninstaller not exist.");
    return;
  }
  ShellOpen(uninstaller, parameters, false, folder, SW_SHOWNORMAL, 0);
}

void ReleaseIconResource(HANDLE file) {
  HRSRC group = platform::FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_GROUP_ICON);
  if (group == nullptr) {
    LOG("warning!. not find icon res");
    return;
  }
  HGLOBAL group_loaded = platform::LoadResource(nullptr, group);
  if (group_loaded == nullptr) {
    LOG("warning. load icon resource failed");
    return;
  }
  const auto* group_bytes = static_cast<const unsigned char*>(platform::LockResource(group_loaded));
  if (group_bytes == nullptr) {
    LOG("warning. lock icon resource failed");
    platform::FreeResource(group_loaded);
    return;
  }
  const DWORD group_size = platform::SizeofResource(nullptr, group);
  // The first six bytes hold the group header ending in the count; without them the count cannot
  // be read.
  if (group_size < 6) {
    LOG("warning. lock icon resource failed");
    platform::FreeResource(group_loaded);
    return;
  }
  std::uint16_t count = 0;
  std::memcpy(&count, group_bytes + 4, 2);
  // A group shorter than its count says holds only the entries it has.
  const std::uint16_t present = static_cast<std::uint16_t>(std::min<DWORD>(count, (group_size - 6) / 14));
  WriteAt(file, 0, group_bytes, 6);
  // Images start after one 16-byte directory entry per counted icon: e.g. count 3 puts the first
  // image at 6 + 48 = 54, and the second at 54 plus the first image's size.
  std::uint32_t data_offset = 6 + 16u * count;
  for (std::uint16_t i = 0; i < present; ++i) {
    // Group entries are 14 bytes, with the resource id at offset 12; the file entry keeps their
    // first 12 bytes and replaces the id with a 4-byte file offset.
    const unsigned char* entry = group_bytes + 6 + 14 * i;
    std::uint16_t id = 0;
    std::memcpy(&id, entry + 12, 2);
    HRSRC image = platform::FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_ICON);
    if (image == nullptr) {
      LOG("not find icon {}", id);
      continue;
    }
    HGLOBAL image_loaded = platform::LoadResource(nullptr, image);
    if (image_loaded == nullptr) {
      LOG("load icon failed {}", id);
      continue;
    }
    const void* image_bytes = platform::LockResource(image_loaded);
    if (image_bytes == nullptr) {
      LOG("lock icon failed {}", id);
      continue;
    }
    const DWORD image_size = platform::SizeofResource(nullptr, image);
    unsigned char directory[16];
    std::memcpy(directory, entry, 12);
    std::memcpy(directory + 12, &data_offset, 4);
    const std::int64_t directory_offset = 6 + 16 * i;
    WriteAt(file, directory_offset, directory, 16);
    WriteAt(file, data_offset, image_bytes, image_size);
    LOG("write offset {} len {} offset {} len {}", directory_offset, 16, data_offset, image_size);
    data_offset += image_size;
    platform::FreeResource(image_loaded);
  }
  platform::FreeResource(group_loaded);
  LOG("success release icon");
}
