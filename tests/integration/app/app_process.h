// The real `app` binary in a home of its own (data folder, runtime folder, key
// folder), pointed at a backend that is not there and at a control socket of the
// test's choosing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orv::test {

class AppHome {
 public:
  AppHome();
  ~AppHome();
  const std::string& dir() const { return dir_; }
  std::string pipe() const { return dir_ + "/control.sock"; }
  std::string appLog() const { return dir_ + "/data/Orvanta/app.log"; }
  // The environment an app of this home runs with, plus `extra` ("NAME=value").
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;

 private:
  std::string dir_;
};

class AppProcess {
 public:
  // Starts `program` (default bin/app) with `args` and `env`; standard output and
  // standard error go to files.
  AppProcess(const AppHome& home, std::vector<std::string> args, std::vector<std::string> env,
             std::string program = {});
  ~AppProcess();  // SIGKILL when still running

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // The exit status, or nullopt when it did not end within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // The headless ready line's URL, once printed (nullopt after `limit`).
  std::optional<std::string> url(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // What it wrote to standard error so far.
  std::string errors() const;

 private:
  std::string out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "http://127.0.0.1:PORT/?token=T" -> PORT.
int PortOf(const std::string& url);

// Trades the ready line's one-time token for the session as the page does
// (POST /api/session from the listener's own origin); "" when refused. The
// session goes in X-Orvanta-Session.
std::string HeadlessLogin(const std::string& url);

std::string ReadFile(const std::string& path);

}  // namespace orv::test
