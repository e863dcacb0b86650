// Drives the real `service` program for tests: a private copy of it (so its logs
// folder is the test's own), its process, raw exchanges on its socket, and
// network namespaces for starts that open a TUN adapter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "unit/ipc/temp_dir.h"

namespace orv::test {

// A folder holding a copy of the service program; its socket lives here too.
class ServiceDir {
 public:
  ServiceDir();
  std::string exe() const { return dir_ / "service"; }
  std::string socket() const { return dir_ / "control.sock"; }
  std::string logFile() const { return dir_ / "logs/service.log"; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A network namespace made with `ip netns add`, deleted when destroyed.
class NetNs {
 public:
  NetNs();
  ~NetNs();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class ServiceProcess {
 public:
  // Starts the program with `args`, stdout and stderr into a file of the folder,
  // ORVANTA_PIPE set to the folder's socket, plus `env` ("NAME=value").
  ServiceProcess(const ServiceDir& dir, std::vector<std::string> args,
                 std::vector<std::string> env = {}, const std::string& netns = "");
  // Another program beside the service (a stand-in peer): `argv` as given,
  // its output into the folder's file `output`.
  struct Program {
    std::vector<std::string> argv;
    std::string output;
  };
  ServiceProcess(const Program& program, const ServiceDir& dir);
  ~ServiceProcess();  // kills it if it still runs

  // True once the socket answers a connection.
  bool waitListening(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends `sig` and waits for the exit; the exit status, or -1.
  int stop(int sig);
  // Waits for the exit; the exit status, or -1 when it did not end in `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once its output holds `text` (it writes its start-up line after it
  // starts listening).
  bool waitOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What it printed so far.
  std::string output() const;
  pid_t pid() const { return pid_; }

 private:
  void spawn(std::vector<std::string> argv, const std::vector<std::string>& env);
  const ServiceDir& dir_;
  std::string outputPath_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A stand-in program beside the service, its output in the folder's "<name>.txt".
std::unique_ptr<ServiceProcess> StartProgram(const ServiceDir& dir, const std::string& name,
                                             std::vector<std::string> argv);
// A Python script (`code`, written to the folder as "<name>.py") run with `args`
// inside network namespace `ns`.
std::unique_ptr<ServiceProcess> StartPythonIn(const ServiceDir& dir, const std::string& name, const std::string& ns,
                                              const char* code, std::vector<std::string> args);

// Writes `bytes` to the socket and reads until the service closes (10 s at most).
std::string rawExchange(const std::string& socket, const std::string& bytes);

// The whole text of a file ("" when missing).
std::string readFile(const std::string& path);

}  // namespace orv::test
