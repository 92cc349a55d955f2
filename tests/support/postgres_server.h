#pragma once
// A PostgreSQL server of the test's own: `initdb` into a temporary folder, started by `pg_ctl` on
// a free TCP port of 127.0.0.1 and a private socket folder, trust authentication for the user
// "corvane". PostgreSQL refuses to run as root, and CI runs the tests as root: then the cluster
// belongs to the "postgres" system user (or "nobody") and its programs run as that user.
// Stop() and Start() again keep the cluster and the port, so a test can take the database away
// from running stations and give it back. The destructor stops the server at once.
#include <sys/types.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace corvane_test {

class PostgresServer {
 public:
  // Why PostgreSQL cannot be used here ("" when it can): the reason a test prints as it skips.
  static std::string Missing();

  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Creates the cluster the first time, then starts the server and waits until it takes
  // connections. False with the reason (the server's log included) in *error.
  bool Start(std::string* error);
  // Stops the server (fast: open sessions are cut off, as when the database host goes away).
  bool Stop(std::string* error);
  bool Running() const { return running_; }

  int Port() const { return port_; }
  // A connection URL for libpq: postgresql://corvane@127.0.0.1:PORT/DATABASE.
  std::string Url(const std::string& database = "postgres") const;
  // Creates a database (with psql as the superuser); false with the reason in *error.
  bool CreateDatabase(const std::string& name, std::string* error);
  // Runs one SQL text through psql on the database; its output (unaligned, tuples only).
  bool Sql(const std::string& database, const std::string& sql, std::string* output,
           std::string* error);

 private:
  int RunAsOwner(const std::vector<std::string>& argv, std::string* output);

  TempDir dir_{"corvane_pg"};
  std::string data_;
  std::string sockets_;
  std::string log_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switchUser_ = false;
  bool created_ = false;
  bool running_ = false;
  int port_ = 0;
};

// A TCP port of 127.0.0.1 that nothing listens on right now.
int FreeTcpPort();

}  // namespace corvane_test
