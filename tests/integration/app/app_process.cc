#include "integration/app/app_process.h"

#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/sync.h"

extern char** environ;

namespace orv::test {

AppHome::AppHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-app-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
  std::filesystem::create_directory(dir_ + "/runtime");
  std::filesystem::permissions(dir_ + "/runtime", std::filesystem::perms::owner_all);
}

AppHome::~AppHome() { std::filesystem::remove_all(dir_); }

std::vector<std::string> AppHome::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> out = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + dir_,
      "LOCALAPPDATA=" + dir_ + "/data",
      "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
      "ORVANTA_DEV_KEY_DIR=" + dir_ + "/keys",
      "ORVANTA_PIPE=" + pipe(),
      // Nothing listens on port 1: every backend call fails at once.
      "ORVANTA_DEV_API_BASES=https://127.0.0.1:1",
  };
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

AppProcess::AppProcess(const AppHome& home, std::vector<std::string> args, std::vector<std::string> env,
                       std::string program) {
  static int serial = 0;
  out_ = home.dir() + "/stdout-" + std::to_string(++serial);
  std::string bin = program.empty() ? std::string(std::getenv("ORVANTA_BIN_DIR")) + "/app" : program;
  args.insert(args.begin(), bin);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string err = out_ + ".err";
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

AppProcess::~AppProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool AppProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void AppProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<int> AppProcess::wait(std::chrono::milliseconds limit) {
  if (running()) {
    if (std::optional<int> st = WaitForExit(pid_, limit)) {
      status_ = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
    }
  }
  return status_;
}

std::optional<std::string> AppProcess::url(std::chrono::milliseconds limit) {
  const std::string prefix = "app listening ";
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string text = ReadFile(out_);
    if (size_t at = text.find(prefix); at != std::string::npos) {
      size_t eol = text.find('\n', at);
      if (eol != std::string::npos) return text.substr(at + prefix.size(), eol - at - prefix.size());
    }
    if (!running()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string AppProcess::errors() const { return ReadFile(out_ + ".err"); }

int PortOf(const std::string& url) { return std::atoi(url.c_str() + std::string("http://127.0.0.1:").size()); }

std::string HeadlessLogin(const std::string& url) {
  const int port = PortOf(url);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10);
  const std::string token = url.substr(url.find("token=") + 6);
  auto res = client.Post("/api/session",
                         {{"X-Orvanta-Token", token}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}}, "",
                         "text/plain");
  if (!res || res->status != 200) return "";
  const std::string& body = res->body;  // {"session":"HEX"}
  size_t start = body.find(":\"") + 2;
  return start < 2 ? "" : body.substr(start, body.find('"', start) - start);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orv::test
