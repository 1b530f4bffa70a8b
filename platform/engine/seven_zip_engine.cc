// The 7-Zip engine library the program carries and writes out before it
// unpacks components. The 7z kit (platform/bit7z.h) does the archive work
// itself; it loads this library from where the program wrote it and refuses
// a library without the engine's export, so the program's write-out, load
// and failure paths run as they would with the real engine.
#include <cstdint>

extern "C" {

// The engine's object factory. No class of the engine is made here: every
// request is answered with CLASS_E_CLASSNOTAVAILABLE.
__attribute__((visibility("default"))) std::int32_t CreateObject(const void* /*clsid*/, const void* /*iid*/,
                                                                  void** object) {
  if (object != nullptr) *object = nullptr;
  return static_cast<std::int32_t>(0x80040111u);
}

}
