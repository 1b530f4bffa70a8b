/*
 * Keeps a registry of channel-adapter factories whose ids match without regard to ASCII case, and
 * one process-wide adapter made on first use. GetChannelInterface runs InitChannelInterface
 * exactly once; that asks the registry for the maker's id and parks the adapter in a static slot
 * that owns it. Both adapters answer query() with the default record's channel text and differ
 * only in the flag.
 */
#include "common/env/channel_interface.h"

#include <mutex>
#include <unordered_map>

#include "common/env/default_tables.h"

namespace sdk_channel {
namespace {

constexpr char kMakerChannelId[] = "Morvane";

// Only 'A' to 'Z' are folded, with no locale, so other bytes, including those of UTF-8 sequences,
// compare as they are.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Ids are compared without regard to ASCII case, so they are hashed in one
// case too: every spelling of a registered id finds it.
struct IdHash {
  // Hashing the lowered text keeps the hash in step with IdEqual, as unordered_map requires, so
  // "PYXA" and "pyxa" reach the same bucket.
  std::size_t operator()(const std::string& id) const {
    std::string lower = id;
    for (char& c : lower) c = AsciiLower(c);
    return static_cast<std::size_t>(Fnv1a64(lower));
  }
};

struct IdEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
  }
};

using Factory = std::function<std::shared_ptr<KuvoChannelInterface>()>;
using Registry = std::unordered_map<std::string, Factory, IdHash, IdEqual>;

const Registry& ChannelRegistry() {
  // Built once, under thread-safe static initialisation, and never changed afterwards.
  static const Registry registry = [] {
    Registry r(8);
    r.max_load_factor(1.0f);
    r.emplace("Pyxa", [] { return std::make_shared<KuvoChannelInterfaceImpl<PyxaKuvoChannel>>(); });
    r.emplace("Morvane", [] { return std::make_shared<KuvoChannelInterfaceImpl<MorvaneKuvoChannel>>(); });
    return r;
  }();
  return registry;
}

std::string ChannelText() {
  const DefaultParams& params = GetDefaultParams();
  // The default record holds present, empty text, so this yields empty text; value_or covers an
  // absent one.
  return params.channel_value.value_or(std::string());
}

std::shared_ptr<KuvoChannelInterface>& ChannelSlot() {
  static std::shared_ptr<KuvoChannelInterface> slot;
  return slot;
}

void InitChannelInterface() {
  std::shared_ptr<KuvoChannelInterface> made = KuvoChannelInterface::createInterfaceFromId(kMakerChannelId);
  // The fallback keeps the slot from ever being empty, so GetChannelInterface never returns null.
  if (!made) made = std::make_shared<KuvoChannelInterfaceImpl<MorvaneKuvoChannel>>();
  ChannelSlot() = std::move(made);
}

}  // namespace

std::uint64_t Fnv1a64(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::shared_ptr<KuvoChannelInterface> KuvoChannelInterface::createInterfaceFromId(const std::string& id) {
  const Registry& registry = ChannelRegistry();
  auto it = registry.find(id);
  if (it == registry.end()) return nullptr;
  // Each successful lookup calls the factory, so every call gets a new adapter.
  return it->second();
}

// Flag 1 marks the maker's own channel; the partner adapter below reports 0.
KuvoChannelInfo KuvoChannelInterfaceImpl<MorvaneKuvoChannel>::query() { return {1, ChannelText()}; }

KuvoChannelInfo KuvoChannelInterfaceImpl<PyxaKuvoChannel>::query() { return {0, ChannelText()}; }

KuvoChannelInterface* GetChannelInterface() {
  static std::once_flag once;
  // Concurrent first callers wait for the one initialisation; the raw pointer stays valid because
  // the static slot keeps ownership.
  std::call_once(once, [] { InitChannelInterface(); });
  return ChannelSlot().get();
}

}  // namespace sdk_channel
