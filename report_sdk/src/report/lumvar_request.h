// One event on its way to the report service: its parameters, its packet,
// its store row and its attempt count; Run makes one upload attempt over TCP
// and posts the outcome back to the transport manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "report/report_packet.h"

// The report service's host; connections go through the machine's hosts map.
inline constexpr char kReportHost[] = "report.lumvar.morvane.com";
inline constexpr int kReportPort = 8081;

class LumvarUploader {
 public:
  virtual ~LumvarUploader() = default;
  virtual bool Upload(const std::string& host, int port, const std::string& packet, std::string* reply) = 0;
};

class TcpUploader : public LumvarUploader {
 public:
  bool Upload(const std::string& host, int port, const std::string& packet, std::string* reply) override;
};

// Every upload fails: with it every event stays in the store.
class HttpUploader : public LumvarUploader {
 public:
  bool Upload(const std::string&, int, const std::string&, std::string*) override { return false; }
};

class LumvarRequest : public std::enable_shared_from_this<LumvarRequest> {
 public:
  LumvarRequest(std::string code, ParamMap parameters);

  // Builds `packet` (up to three tries); empty when packing failed. An event
  // whose packet would not fit one frame has its longest parameter values
  // cut (each marked with the length it had) until it fits, and says so in
  // the SDK log.
  void Pack();
  void Run();
  bool ParseResponse(const std::string& reply);

  std::int64_t id = 0;
  std::int64_t event_time = 0;
  std::atomic<std::uint32_t> report_count{0};
  std::int32_t priority = 0;
  std::string event_code;
  std::string packet;
  PackError pack_error = PackError::kNone;
  ParamMap params;
  std::shared_ptr<LumvarUploader> uploader;

 private:
  bool CutToFit();
};

std::shared_ptr<LumvarRequest> MakeLumvarRequest(const std::string& event_code, const ParamMap& params);
