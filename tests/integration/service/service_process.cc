#include "integration/service/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "platform/pipe.h"
#include "support/sync.h"
#include "unit/ipc/raw_socket.h"

extern char** environ;

namespace orv::test {
namespace {

std::string binDir() {
  const char* d = std::getenv("ORVANTA_BIN_DIR");
  if (d == nullptr) throw std::runtime_error("ORVANTA_BIN_DIR is not set");
  return d;
}

}  // namespace

ServiceDir::ServiceDir() {
  std::filesystem::copy_file(binDir() + "/service", exe());
}

NetNs::NetNs() {
  static std::atomic<int> counter{0};
  name_ = "orvtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (std::system(("ip netns add " + name_).c_str()) != 0 ||
      std::system(("ip -n " + name_ + " link set lo up").c_str()) != 0) {
    throw std::runtime_error("cannot create network namespace " + name_);
  }
}

NetNs::~NetNs() { (void)std::system(("ip netns delete " + name_).c_str()); }

ServiceProcess::ServiceProcess(const ServiceDir& dir, std::vector<std::string> args,
                               std::vector<std::string> env, const std::string& netns)
    : dir_(dir), outputPath_((dir.path() / "output.txt").string()) {
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  argv.push_back(dir.exe());
  argv.insert(argv.end(), args.begin(), args.end());
  spawn(std::move(argv), env);
}

ServiceProcess::ServiceProcess(const Program& program, const ServiceDir& dir)
    : dir_(dir), outputPath_((dir.path() / program.output).string()) {
  spawn(program.argv, {});
}

std::unique_ptr<ServiceProcess> StartProgram(const ServiceDir& dir, const std::string& name,
                                             std::vector<std::string> argv) {
  return std::make_unique<ServiceProcess>(ServiceProcess::Program{std::move(argv), name + ".txt"}, dir);
}

std::unique_ptr<ServiceProcess> StartPythonIn(const ServiceDir& dir, const std::string& name, const std::string& ns,
                                              const char* code, std::vector<std::string> args) {
  const std::string script = (dir.path() / (name + ".py")).string();
  std::ofstream(script) << code;
  std::vector<std::string> argv{"ip", "netns", "exec", ns, "python3", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartProgram(dir, name, std::move(argv));
}

void ServiceProcess::spawn(std::vector<std::string> argv, const std::vector<std::string>& env) {
  std::vector<std::string> envs = {"ORVANTA_PIPE=" + dir_.socket()};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("ORVANTA_PIPE=") || v.starts_with("NOTIFY_SOCKET=")) continue;
    envs.emplace_back(v);
  }
  envs.insert(envs.end(), env.begin(), env.end());

  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && status_ < 0 && wait(std::chrono::milliseconds(0)) < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServiceProcess::waitListening(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (platform::DialPipe(dir_.socket()).ok()) return true;
    if (wait(std::chrono::milliseconds(0)) >= 0) return false;  // it ended
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool ServiceProcess::waitOutput(const std::string& text, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (output().find(text) == std::string::npos) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int ServiceProcess::stop(int sig) {
  ::kill(pid_, sig);
  return wait();
}

int ServiceProcess::wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  std::optional<int> st = WaitForExit(pid_, limit);
  if (!st) return -1;
  status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
  return status_;
}

std::string ServiceProcess::output() const { return readFile(outputPath_); }

std::string rawExchange(const std::string& socket, const std::string& bytes) {
  int fd = connectUnix(socket);
  if (fd < 0) return "connect failed";
  // Written beside the reading: the service may answer before it has read all.
  std::thread writer([&] { sendAll(fd, bytes); });
  std::string out = readUntilClosed(fd, 10000);
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace orv::test
