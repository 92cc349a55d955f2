/*
 * Parses a HOST:PORT listen address and runs an httplib server that answers GET /metrics with the
 * registry's rendered text. Start parses and binds, and only on success records the bound address
 * and starts a serving thread. On failure it drops the server, so the destructor, which stops the
 * server and joins the thread, has nothing to do. Each scrape calls Render on the server's thread,
 * so the registry's collectors run there too.
 */
#include "metrics/MetricsServer.h"

#include <sys/socket.h>

#include <charconv>
#include <thread>

#include <httplib.h>

namespace Corvane::metrics {

bool ParseListenAddress(const std::string& text, std::string* host, int* port,
                        std::string* error) {
  // The last colon splits host from port, so a bracketed IPv6 host keeps its own colons:
  // "[::1]:9464" gives "::1" and 9464. A colon at the very start means an empty host and is
  // refused.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "\"" + text + "\" is not HOST:PORT";
    return false;
  }
  std::string name = text.substr(0, colon);
  // An IPv6 address is written in brackets so that its own colons are not the port's.
  if (name.front() == '[') {
    // An empty pair of brackets, "[]", or a missing closing bracket is refused.
    if (name.back() != ']' || name.size() < 3) {
      *error = "\"" + text + "\" is not HOST:PORT";
      return false;
    }
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string::npos) {
    *error = "\"" + text + "\": write an IPv6 address in brackets, as [::1]:9464";
    return false;
  }
  const std::string digits = text.substr(colon + 1);
  int value = -1;
  // from_chars accepts neither a sign nor trailing text, so "+80" and "80x" are refused, along
  // with "" and values above 65535.
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size() ||
      value < 0 || value > 65535) {
    *error = "\"" + text + "\": the port must be a number from 0 to 65535";
    return false;
  }
  *host = name;
  *port = value;
  return true;
}

struct MetricsServer::Impl {
  httplib::Server server;
  std::thread thread;
};

MetricsServer::MetricsServer(Registry& registry) : m_registry(registry) {}

MetricsServer::~MetricsServer() {
  if (m_impl) {
    m_impl->server.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
  }
}

bool MetricsServer::Start(const std::string& address, std::string* error) {
  std::string host;
  int port = 0;
  if (!ParseListenAddress(address, &host, &port, error)) return false;
  m_impl = std::make_unique<Impl>();
  // Without the library's SO_REUSEPORT: a second station on the same port must fail to bind,
  // not share the port and answer for the first every other scrape.
  m_impl->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  m_impl->server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(m_registry.Render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  // With port 0 the library picks a free port and returns it, or -1 on failure. A fixed port
  // yields itself on success, so bound is the port in use either way.
  const int bound =
      port == 0 ? m_impl->server.bind_to_any_port(host) : (m_impl->server.bind_to_port(host, port)
                                                               ? port
                                                               : -1);
  if (bound <= 0) {
    *error = "cannot listen on " + address + " (address not local or port in use)";
    m_impl.reset();
    return false;
  }
  m_host = host;
  m_port = bound;
  m_impl->thread = std::thread([this] { m_impl->server.listen_after_bind(); });
  return true;
}

std::string MetricsServer::Address() const {
  // A host containing a colon is IPv6 and gets its brackets back, so the result parses again with
  // ParseListenAddress.
  const bool v6 = m_host.find(':') != std::string::npos;
  return (v6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(m_port);
}

}  // namespace Corvane::metrics
