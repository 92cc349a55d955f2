/*
 * Runs a private PostgreSQL cluster for tests by calling the installed server programs as child
 * processes. Each program goes through RunAsOwner, which runs it in the temporary folder and
 * returns its merged output. When this process is root, RunAsOwner runs it as the user the
 * constructor chose. Start runs initdb only once and keeps the first port it picked, so Stop
 * followed by Start gives the same cluster and URL.
 */
#include "postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "whole_file.h"

namespace corvane_test {

namespace {

// Debian installs each major version's server programs in its own folder; the newest wins.
std::string ServerBinFolder() {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    if (access((entry.path() / "bin/initdb").c_str(), X_OK) == 0) found.push_back(entry.path());
  }
  if (found.empty()) return "";
  // Folder names are major versions; they are compared as numbers, so 9 sorts before 10 and the
  // last folder is the newest.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.filename().string()) < std::stoi(b.filename().string());
  });
  return (found.back() / "bin").string();
}

// The unprivileged user a root process runs the server as.
const passwd* ServerUser() {
  // The first of these users that exists is taken; nullptr makes Missing report that the server
  // cannot run as root.
  for (const char* name : {"postgres", "nobody"}) {
    if (const passwd* user = getpwnam(name)) return user;
  }
  return nullptr;
}

}  // namespace

int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back; 0 is returned when any
  // of the calls fails.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string PostgresServer::Missing() {
  if (ServerBinFolder().empty()) {
    return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb; scripts/setup.sh "
           "installs the postgresql package)";
  }
  if (geteuid() == 0 && ServerUser() == nullptr) {
    return "running as root with neither a \"postgres\" nor a \"nobody\" user to run the server";
  }
  return "";
}

PostgresServer::PostgresServer() {
  data_ = dir_.File("data");
  sockets_ = dir_.File("sockets");
  log_ = dir_.File("server.log");
  std::filesystem::create_directories(sockets_);
  if (geteuid() == 0) {
    if (const passwd* user = ServerUser()) {
      switchUser_ = true;
      uid_ = user->pw_uid;
      gid_ = user->pw_gid;
      for (const std::string& path : {dir_.Path(), sockets_}) {
        // One failed chown turns the switch off, so the programs then run as this process's user.
        if (::chown(path.c_str(), uid_, gid_) != 0) switchUser_ = false;
      }
    }
  }
}

PostgresServer::~PostgresServer() {
  if (running_) {
    RunAsOwner({ServerBinFolder() + "/pg_ctl", "-D", data_, "-m", "immediate", "-w", "stop"},
               nullptr);
  }
}

int PostgresServer::RunAsOwner(const std::vector<std::string>& argv, std::string* output) {
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe out of the started program except for the copies dup2 makes on its
  // standard output and error.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  // The argument array and the home string are built before fork, since the child may make only
  // async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string home = dir_.Path();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    // Groups are set before the user id because once setuid drops root they can no longer be
    // changed; exit 126 marks a failed switch.
    if (switchUser_ &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
      ::_exit(126);
    }
    if (::chdir(home.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  // End of file comes only after every write end is closed, which is why the parent closes its own
  // first. A read error other than EINTR ends the reading early.
  while ((got = ::read(pipeFds[0], buffer, sizeof(buffer))) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  // For example, a program killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool PostgresServer::Start(std::string* error) {
  const std::string bin = ServerBinFolder();
  if (bin.empty()) {
    *error = Missing();
    return false;
  }
  std::string output;
  if (!created_) {
    // initdb creates the data folder inside the temporary folder. Its superuser is corvane, the
    // user every client here connects as without a password.
    if (RunAsOwner({bin + "/initdb", "-D", data_, "-U", "corvane", "--auth=trust", "--locale=C",
                    "-E", "UTF8", "--no-sync"},
                   &output) != 0) {
      *error = "initdb failed: " + output;
      return false;
    }
    created_ = true;
  }
  // The port is chosen once, so a later Start reuses it and URLs handed out earlier stay valid.
  if (port_ == 0) port_ = FreeTcpPort();
  // No fsync: the tests' data need not survive the machine; it keeps a busy machine fast.
  const std::string settings = "-p " + std::to_string(port_) + " -k " + sockets_ +
                               " -c listen_addresses=127.0.0.1 -c fsync=off"
                               " -c synchronous_commit=off -c max_connections=200";
  // With -w, pg_ctl waits up to 60 seconds (-t) until the server takes connections before it
  // returns.
  if (RunAsOwner({bin + "/pg_ctl", "-D", data_, "-l", log_, "-o", settings, "-w", "-t", "60",
                  "start"},
                 &output) != 0) {
    *error = "pg_ctl start failed: " + output + "\n" + ReadWholeFile(log_);
    return false;
  }
  running_ = true;
  return true;
}

bool PostgresServer::Stop(std::string* error) {
  std::string output;
  if (RunAsOwner({ServerBinFolder() + "/pg_ctl", "-D", data_, "-m", "fast", "-w", "stop"},
                 &output) != 0) {
    *error = "pg_ctl stop failed: " + output;
    return false;
  }
  // running_ stays set when stopping failed, so the destructor still makes its immediate stop.
  running_ = false;
  return true;
}

std::string PostgresServer::Url(const std::string& database) const {
  return "postgresql://corvane@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

bool PostgresServer::Sql(const std::string& database, const std::string& sql,
                         std::string* output, std::string* error) {
  std::string text;
  // -X skips any psqlrc, ON_ERROR_STOP turns an SQL error into a nonzero exit, and -A -t leave
  // only the rows' values. Error text arrives in text because RunAsOwner merges standard error
  // into the output.
  if (RunAsOwner({ServerBinFolder() + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                  "-d", Url(database), "-c", sql},
                 &text) != 0) {
    *error = "psql: " + text;
    return false;
  }
  if (output) *output = text;
  return true;
}

bool PostgresServer::CreateDatabase(const std::string& name, std::string* error) {
  // The name is double-quoted, so its case is kept; the statement runs on the postgres database
  // that initdb creates.
  return Sql("postgres", "CREATE DATABASE \"" + name + "\"", nullptr, error);
}

}  // namespace corvane_test
