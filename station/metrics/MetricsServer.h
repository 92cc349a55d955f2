#pragma once
// Serves a registry's text on GET /metrics over HTTP (cpp-httplib, on a thread of its own), for
// Prometheus to scrape. Anything else answers 404. The server stops when destroyed.
#include <memory>
#include <string>

#include "metrics/MetricsRegistry.h"

namespace Corvane::metrics {

// "HOST:PORT" ("0.0.0.0:9464", "[::1]:9464", "station7:9464"); port 0 takes a free one. False
// with a text that names the value in *error.
bool ParseListenAddress(const std::string& text, std::string* host, int* port,
                        std::string* error);

class MetricsServer {
 public:
  explicit MetricsServer(Registry& registry);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds "HOST:PORT" and starts serving; false with the reason in *error (bad address, port in
  // use), so the caller can refuse to start a station that would be invisible.
  bool Start(const std::string& address, std::string* error);
  // The address bound, with the port taken when 0 was asked ("127.0.0.1:40123").
  std::string Address() const;
  int Port() const { return m_port; }

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  Registry& m_registry;
  std::string m_host;
  int m_port = 0;
};

}  // namespace Corvane::metrics
