// The one network helper. Every libcurl easy handle of the program passes
// through PrepareCurl: it applies the machine's "hosts" map with
// CURLOPT_CONNECT_TO (so the Host header and the TLS name stay the real
// host's) and its trust store (the system certificates plus the machine's
// "ca_bundle"), with certificate and host-name verification on.
//
// The trust store is read and parsed once per machine configuration, when
// the first TLS connection needs it (a plain-HTTP transfer never makes it),
// and handed to each TLS connection already parsed; TLS sessions are shared
// by every handle prepared under one configuration, so a later connection to
// a host resumes the session of an earlier one.
//
// machine.json:
//   "hosts":     {"svc.example.test": "127.0.0.1:8443", ...} maps every
//                connection to the host (any port) to the target; a target
//                without ":PORT" keeps the port asked for. Host names compare
//                case-insensitively; an entry that cannot be read (empty or
//                ill-formed name, port not in 1..65535) is left out. Mapped
//                hosts never go through a proxy.
//   "ca_bundle": PEM text, a PEM file (relative paths from the machine
//                root), or a list of these; trusted in addition to the
//                system's certificates.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace platform {

// Readies libcurl and its TLS library for the process: call before any
// other use (curl_global_init with it is counted, so a second call is
// harmless). The TLS library then keeps its global state until the process
// ends instead of freeing it at exit, while a detached request thread (a
// picture or group fetch the window left behind) may still be in a
// handshake. libcurl loads on a thread of its own: this returns at once,
// and the first other curl call waits for the load. The first call also
// starts the trust store's parse ahead (PrepareTlsAhead), before the load
// begins.
void InitNetworkLibraries();

// Applies the machine's network settings to an easy handle. Call it after
// creating (or resetting) the handle and before setting the URL-specific
// options. Returns the first failing CURLcode.
CURLcode PrepareCurl(CURL* easy);

// Starts making the trust store of the machine's current settings on a
// thread of its own, for a program whose first requests are TLS: the first
// TLS connection then finds it made instead of parsing the system's
// certificates (some 10 to 20 ms) while the program waits on it. A connection that comes first waits for the same single parse;
// nothing is verified differently. InitNetworkLibraries calls it; later
// calls do nothing. The thread calls no libcurl function (the session share
// is made by the first handle), so it may outlive libcurl's global state; it
// is joined when the process's statics end.
void PrepareTlsAhead();

// The same, and the transfer's URL (CURLOPT_URL) with the protocols it may
// use: http and https, and where it follows redirects, https only when the
// URL is https, so a transfer that starts on https never continues in clear
// (a redirect elsewhere fails with CURLE_UNSUPPORTED_PROTOCOL). Every handle
// that may follow a redirect is prepared with this form.
CURLcode PrepareCurl(CURL* easy, const std::string& url);

// Where a plain socket to host:port should connect, after the hosts map: the
// mapped "127.0.0.1:port", or the host and port unchanged (on a machine with
// "loopback_only", a refusing loopback port instead).
struct Endpoint {
  std::string host;
  int port = 0;
};
Endpoint MapEndpoint(const std::string& host, int port);

// The PEM text of the trust store the machine uses (system bundle plus the
// machine's ca_bundle), for callers that verify TLS themselves; makes the
// store when it is not made yet.
std::string TrustStorePem();

// How many trust stores this process has made so far (one per machine
// configuration that needed one), for tests.
int TrustStoresMade();

}  // namespace platform
