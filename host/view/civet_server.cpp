/*
 * Runs a civetweb server on loopback for as long as a CivetServer object lives. Start turns the
 * limits into civetweb's text options, starts the server and reads back the port it really got;
 * the new object then owns the context. The destructor runs the blocking stop on a second thread
 * while its own thread keeps connecting to that port, which is why the port is kept beside the
 * context.
 */
#include "host/view/civet_server.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <civetweb.h>

namespace zemra::view {

Result<std::unique_ptr<CivetServer>> CivetServer::Start(uint16_t port, const CivetLimits& limits,
                                                        bool websocketPings, void* userData) {
  static std::once_flag initialised;
  // The library is set up once for the process; a Start racing on another thread waits here until
  // that is done.
  std::call_once(initialised, [] { mg_init_library(0); });
  if (mg_check_feature(16) == 0) return Error("civetweb is built without WebSocket support");

  // options holds bare pointers into these strings, so they must stay alive until mg_start2 has
  // returned.
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string threads = std::to_string(limits.threads);
  const std::string timeout = std::to_string(limits.idleTimeoutMs);
  const std::string requestBytes = std::to_string(limits.maxRequestBytes);
  // No document root: nothing but our handlers is ever served.
  const char* options[] = {"listening_ports",
                           address.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "request_timeout_ms",
                           timeout.c_str(),
                           "websocket_timeout_ms",
                           timeout.c_str(),
                           "enable_websocket_ping_pong",
                           websocketPings ? "yes" : "no",
                           "max_request_size",
                           requestBytes.c_str(),
                           "enable_keep_alive",
                           "no",
                           nullptr};
  mg_callbacks callbacks{};
  // civetweb prints nothing of its own; what fails is said by the caller.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  mg_init_data init{};
  init.callbacks = &callbacks;
  init.user_data = userData;
  init.configuration_options = options;
  char text[256] = "";
  mg_error_data error{};
  error.text = text;
  error.text_buffer_size = sizeof text;
  mg_context* context = mg_start2(&init, &error);
  if (context == nullptr) {
    return Error("cannot listen on " + address + ": " +
                 (text[0] != '\0' ? text : "civetweb failed"));
  }
  mg_server_port ports[1]{};
  // For port 0 the system picks the port, so the real one is asked for here. No CivetServer owns
  // the context yet, so a failure has to stop it by hand.
  if (mg_get_server_ports(context, 1, ports) < 1) {
    mg_stop(context);
    return Error("cannot listen on " + address + ": no port");
  }
  return std::unique_ptr<CivetServer>(
      new CivetServer(context, static_cast<uint16_t>(ports[0].port)));
}

// civetweb's listener looks at its stop flag only between polls of up to two seconds; a
// connection of our own ends the poll, so that stopping takes no longer than the handlers do.
CivetServer::~CivetServer() {
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    mg_stop(context_);
    stopped = true;
  });
  // A connection may come before mg_stop has raised its flag, so they repeat every 20 ms until it
  // returns. A failed socket or connect just means another try.
  while (!stopped) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0) {
      [[maybe_unused]] const int ignored =
          ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stopper.join();
}

}  // namespace zemra::view
