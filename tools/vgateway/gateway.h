// A local stand-in for the maker's service gateway: an HTTPS server on
// loopback that answers from a folder.
//
//   <root>/api/<path>.json        the reply body to any request for /<path>
//   <root>/api/<path>.meta.json   optional: {"status": N, "headers": {...},
//                                 "delay_ms": N, "redirect": "url",
//                                 "require_user_agent": "text",
//                                 "replies": [{status, body, headers,
//                                 delay_ms, redirect}, ...]} (the replies are
//                                 used one per request in turn, the last one
//                                 repeats; a reply without "body" sends the
//                                 .json file)
//   <root>/files/<name>           served by GET and HEAD at /files/<name>,
//                                 with Accept-Ranges, Range -> 206 (416
//                                 outside the file) and, when asked for,
//                                 Content-MD5; read from the file where a
//                                 request asks, as it is sent
//   <root>/files/<name>.meta.json optional, stages a slow, stalled or dying
//                                 download of that file: {
//                                 "rate_bytes_per_s": N (paces the body),
//                                 "stall_after_bytes": N (then sends nothing
//                                 more, holding the connection, for
//                                 "stall_ms" or, without it, until the
//                                 client goes away or the gateway stops),
//                                 "drop_after_bytes": N (then closes the
//                                 connection), "first_requests": N (only the
//                                 first N GETs of the file are staged; later
//                                 ones are served in full at once)}. Byte
//                                 counts are of each response's body, so a
//                                 Range request counts from its own start.
//
// A request whose User-Agent differs from "require_user_agent" (per path,
// or for every canned reply with the gateway option) is refused with 403.
// Every request is appended to the request log as one JSON line (method,
// path, target, headers, body; the parts of a multipart form, each with its
// size and, up to 64 KiB, its content; a larger form's body is left out).
//
// Every file a multipart form uploads (a part with a file name) is kept
// under <state>/uploads: at the request's "remote_path" query value when it
// names a path inside that folder (veltris/diagnosis/.../1234.7z), else at
// <request path>/<file name>; a second upload to the same place gets ".1",
// ".2" ... appended. The log line's part names the kept file ("saved",
// relative to the uploads folder).
#pragma once

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/vgateway/gateway_ca.h"

struct GatewayOptions {
  std::filesystem::path root;
  std::filesystem::path state;     // certificates, fragment and log go here
  std::filesystem::path log;       // empty: <state>/requests.jsonl
  std::filesystem::path fragment;  // empty: <state>/machine_fragment.json
  int port = 0;                    // 0: a free port
  bool content_md5 = false;
  std::string require_user_agent;  // for every canned reply
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Makes the certificates, binds 127.0.0.1, writes the machine.json
  // fragment and serves on a thread of its own. Returns the port; throws
  // std::runtime_error on failure.
  int Start();
  void Stop();

  const std::filesystem::path& fragment_path() const { return options_.fragment; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  void ServeFile(const httplib::Request& req, const std::filesystem::path& file, httplib::Response& res);
  void ServeCanned(const httplib::Request& req, const std::filesystem::path& base, httplib::Response& res);
  void Log(const httplib::Request& req, const std::map<std::string, std::string>& saved);
  // Keeps the uploaded files of a multipart form; part name -> kept path.
  std::map<std::string, std::string> KeepUploads(const httplib::Request& req);

  GatewayOptions options_;
  GatewayCertificates certificates_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::ofstream log_;
  std::map<std::string, std::size_t> served_;  // canned path or file -> replies given
  socket_t listen_fd_ = INVALID_SOCKET;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listen_ended_{false};
};
