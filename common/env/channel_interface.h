// The channel interface of the maker's SDKs: a registry of channel adapters
// keyed by channel id, and the process-wide interface the installer asks
// whether it runs in the maker's own channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sdk_channel {

struct KuvoChannelInfo {
  std::int32_t flag = 0;  // 1: the maker's own channel; 0: the partner channel
  std::string value;
};

class KuvoChannelInterface {
 public:
  virtual KuvoChannelInfo query() = 0;
  virtual std::string name() = 0;

  // A new adapter for a registered channel id (compared without regard to
  // ASCII case); empty when the id is not registered.
  static std::shared_ptr<KuvoChannelInterface> createInterfaceFromId(const std::string& id);

 protected:
  // Adapters are owned by shared pointers made for their own type.
  ~KuvoChannelInterface() = default;
};

struct MorvaneKuvoChannel {};
struct PyxaKuvoChannel {};

template <typename Channel>
class KuvoChannelInterfaceImpl;

template <>
class KuvoChannelInterfaceImpl<MorvaneKuvoChannel> final : public KuvoChannelInterface {
 public:
  KuvoChannelInfo query() override;
  std::string name() override { return "Morvane"; }
};

template <>
class KuvoChannelInterfaceImpl<PyxaKuvoChannel> final : public KuvoChannelInterface {
 public:
  KuvoChannelInfo query() override;
  std::string name() override { return "Pyxa"; }
};

// The standard 64-bit FNV-1a hash of the bytes of `text`.
std::uint64_t Fnv1a64(const std::string& text);

// The process-wide interface, made on the first call: the Morvane adapter.
KuvoChannelInterface* GetChannelInterface();

}  // namespace sdk_channel
