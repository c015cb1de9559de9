// A civetweb server on 127.0.0.1 for the live views: started with our limits, stopped once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/base/result.h"

struct mg_context;

namespace zemra::view {

// Threads and timeouts shared by the web view and the Foxglove server.
struct CivetLimits {
  int threads = 256;           // one per open connection, idle ones included
  int idleTimeoutMs = 5000;    // a connection that sends no request in this time is closed
  int maxRequestBytes = 8192;  // the request head
};

class CivetServer {
 public:
  // Listens on 127.0.0.1:port (0: any free port), or says why not. userData is handed to every
  // callback; handlers are set on context() before any request can need them (civetweb answers
  // 404 until then).
  static Result<std::unique_ptr<CivetServer>> Start(uint16_t port, const CivetLimits& limits,
                                                    bool websocketPings, void* userData);
  ~CivetServer();  // stops the server, waiting for every handler to return
  CivetServer(const CivetServer&) = delete;
  CivetServer& operator=(const CivetServer&) = delete;

  mg_context* context() const { return context_; }
  uint16_t port() const { return port_; }

 private:
  CivetServer(mg_context* context, uint16_t port) : context_(context), port_(port) {}
  mg_context* context_;
  uint16_t port_;
};

}  // namespace zemra::view
