// Compiled into every program that links the test support.
//
// The installer readies OpenSSL before anything else uses it, and without
// its clean-up at exit (platform::InitNetworkLibraries): a request thread the
// window leaves behind (a picture or group fetch) may still be parsing
// certificates or in a handshake when the process ends, and must find the
// library's state in place. The test programs also link cpp-httplib's
// library, whose constructor readies OpenSSL first, with the clean-up: a
// suite whose last test left such a thread would then crash at its exit now
// and then. This runs before any library's constructor, so the library is
// readied the installer's way and the test programs end as it does.
#include <openssl/crypto.h>

namespace {

void ReadyTlsWithoutExitCleanUp(int, char**, char**) { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace

// The program's pre-initialisers run before every shared library's.
__attribute__((section(".preinit_array"), used)) static void (*const ready_tls_first)(int, char**, char**) =
    &ReadyTlsWithoutExitCleanUp;
