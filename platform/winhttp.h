// The WinHTTP calls, as a stand-in over libcurl.
//
// Sessions, connections and requests are HINTERNET handles closed with
// WinHttpCloseHandle. A request is sent with WinHttpSendRequest (which opens
// the connection, TLS included, so an unreachable host fails there),
// WinHttpWriteData adds the body, WinHttpReceiveResponse runs the exchange,
// and the reply is read from memory with WinHttpQueryHeaders,
// WinHttpQueryDataAvailable and WinHttpReadData. Every libcurl handle goes
// through PrepareCurl (the machine's hosts map and trust store; certificates
// and host names are verified). The User-Agent header is the agent given to
// WinHttpOpen, as WinHTTP sends it. Redirects are followed (never from https
// to http); the raw header block is the final reply's. A connection lost in
// the middle of the body lets the reply start and fails the read that meets
// the gap (ERROR_WINHTTP_CONNECTION_ERROR, or ERROR_WINHTTP_TIMEOUT).
// Time-outs are real time (network I/O does not follow the machine's time
// scale); the receive time-out ends a reply that stalls that long. A proxy
// set on a request is used for hosts the machine does not map; its bypass
// list is not applied.
//
// Proxy discovery answers from machine.json "proxy":
//   {"auto_detect": bool, "auto_config_url": text, "proxy": text,
//    "proxy_bypass": text}  the current user's Internet settings
//   "ie_config_error": N    WinHttpGetIEProxyConfigForCurrentUser fails with N
//   "pac_result": {"proxy": text, "proxy_bypass": text} or
//   "pac_error": N          what WinHttpGetProxyForUrl gives for any URL
#pragma once

#include <cstddef>

#include "platform/clipboard.h"  // GlobalFree releases the texts below
#include "platform/win_types.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;

constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON = 0x01000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;

constexpr DWORD WINHTTP_OPTION_PROXY = 38;

constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x1;
constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x2;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x1;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x2;

constexpr int INTERNET_SCHEME_HTTP = 1;
constexpr int INTERNET_SCHEME_HTTPS = 2;

constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_HEADER_ALREADY_EXISTS = 12155;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

struct URL_COMPONENTS {
  DWORD dwStructSize = 0;
  wchar_t* lpszScheme = nullptr;
  DWORD dwSchemeLength = 0;
  int nScheme = 0;
  wchar_t* lpszHostName = nullptr;
  DWORD dwHostNameLength = 0;
  INTERNET_PORT nPort = 0;
  wchar_t* lpszUserName = nullptr;
  DWORD dwUserNameLength = 0;
  wchar_t* lpszPassword = nullptr;
  DWORD dwPasswordLength = 0;
  wchar_t* lpszUrlPath = nullptr;
  DWORD dwUrlPathLength = 0;
  wchar_t* lpszExtraInfo = nullptr;
  DWORD dwExtraInfoLength = 0;
};

struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType = 0;
  wchar_t* lpszProxy = nullptr;
  wchar_t* lpszProxyBypass = nullptr;
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect = 0;
  wchar_t* lpszAutoConfigUrl = nullptr;
  wchar_t* lpszProxy = nullptr;
  wchar_t* lpszProxyBypass = nullptr;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
  DWORD dwFlags = 0;
  DWORD dwAutoDetectFlags = 0;
  const wchar_t* lpszAutoConfigUrl = nullptr;
  void* lpvReserved = nullptr;
  DWORD dwReserved = 0;
  BOOL fAutoLogonIfChallenged = 0;
};

namespace platform {

HINTERNET WinHttpOpen(const wchar_t* agent, DWORD access_type, const wchar_t* proxy, const wchar_t* bypass,
                      DWORD flags);
// Resolve, connect, send and receive time-outs in ms (0 or -1: none) for
// the session or a request.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive);
// Splits a URL into the caller's buffers (lengths in characters; on entry the
// room including the terminator, on return the length without it). With no
// extra-information buffer the path keeps the query. ERROR_WINHTTP_INVALID_URL,
// ERROR_WINHTTP_UNRECOGNIZED_SCHEME, ERROR_INSUFFICIENT_BUFFER.
BOOL WinHttpCrackUrl(const wchar_t* url, DWORD length, DWORD flags, URL_COMPONENTS* components);
HINTERNET WinHttpConnect(HINTERNET session, const wchar_t* host, INTERNET_PORT port, DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connect, const wchar_t* verb, const wchar_t* path, const wchar_t* version,
                             const wchar_t* referrer, const wchar_t** accept_types, DWORD flags);
// WINHTTP_OPTION_PROXY (a WINHTTP_PROXY_INFO) on a request or session.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length);
// Header lines separated by CR LF; `length` in characters or -1 (up to the
// terminator). Modifiers: ADD, ADD_IF_NEW, REPLACE, COALESCE_WITH_SEMICOLON
// (merges a value into a header of the same name with "; ").
BOOL WinHttpAddRequestHeaders(HINTERNET request, const wchar_t* headers, DWORD length, DWORD modifiers);
BOOL WinHttpSendRequest(HINTERNET request, const wchar_t* headers, DWORD headers_length, const void* optional,
                        DWORD optional_length, DWORD total_length, std::uintptr_t context);
BOOL WinHttpWriteData(HINTERNET request, const void* buffer, DWORD length, DWORD* written);
BOOL WinHttpReceiveResponse(HINTERNET request, void* reserved);
// RAW_HEADERS_CRLF and STATUS_CODE (text, or a DWORD with FLAG_NUMBER); the
// size in bytes, ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, const wchar_t* name, void* buffer, DWORD* length,
                         DWORD* index);
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available);
BOOL WinHttpReadData(HINTERNET request, void* buffer, DWORD to_read, DWORD* read);
BOOL WinHttpCloseHandle(HINTERNET handle);

// The current user's Internet settings; the texts are freed with GlobalFree.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
// The proxy for a URL by automatic configuration; texts freed with GlobalFree.
BOOL WinHttpGetProxyForUrl(HINTERNET session, const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info);

}  // namespace platform
