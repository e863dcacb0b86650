/*
 * Runs the devbackend program as a child process and controls it over HTTP. Start launches it with
 * a fresh temporary folder, waits for one ready line on its stdout and takes from it the admin
 * address, CA file and base addresses that later requests need. Admin requests pass through Admin,
 * and AdminOk turns any answer but 200 into an Error; Call goes to one of the base addresses
 * instead, with the app's headers and the CA file. Both end in HttpCall, which opens a new libcurl
 * handle for each exchange. The destructor ends the child first and then deletes the folder.
 */
#include "devbackend_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/sync.h"

extern char** environ;

namespace orv::testsupport {
namespace {

namespace fs = std::filesystem;

// libcurl may deliver one body in several pieces, so each is appended; returning anything but the
// full byte count would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) {
    // Empty items are dropped, so "a,,b," gives just "a" and "b".
    if (!item.empty()) parts.push_back(item);
  }
  return parts;
}

// Reads one line from `fd` within `timeout`.
Result<std::string> ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  // The deadline is fixed once, so a child that trickles out bytes without a newline cannot extend
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("devbackend: no ready line in time");
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check above, which decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // End of file shows up only once every write end of the pipe is closed, which is why Start
    // closes its own copy before reading.
    if (n <= 0) return Error::New("devbackend exited before it was ready");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

nlohmann::json HttpReply::Json() const { return nlohmann::json::parse(body, nullptr, false); }

HttpReply HttpCall(const std::string& method, const std::string& url, const std::string& body,
                   const std::vector<std::string>& headers, const std::string& ca_file, long timeout_ms) {
  static std::once_flag once;
  // Global initialisation must happen once, before the first handle, even when several threads
  // make their first call together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method word. Setting the fields even for an empty POST
  // makes libcurl send it as a real POST with a body of length 0.
  if (!body.empty() || method == "POST") {
    // libcurl keeps this pointer without copying, so `body` must live until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for timeouts, which would not work well in tests that call
  // from several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(curl);
  // Only transport failures land here and leave status at 0; a 401 or 500 answer is still CURLE_OK
  // and is reported through the status.
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

Result<std::unique_ptr<DevbackendProcess>> DevbackendProcess::Start(const std::vector<std::string>& args) {
  const char* bin_dir = std::getenv("ORVANTA_BIN_DIR");
  if (bin_dir == nullptr) return Error::New("ORVANTA_BIN_DIR is not set");
  const std::string binary = std::string(bin_dir) + "/devbackend";
  if (::access(binary.c_str(), X_OK) != 0) return Error::New(binary + " is not built");

  // The constructor is private, so make_unique cannot be used. From here on every early return
  // destroys `p`, which cleans up whatever has been set in it so far.
  std::unique_ptr<DevbackendProcess> p(new DevbackendProcess());
  std::string tmpl = (fs::temp_directory_path() / "orv-devbackend-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError(errno, "mkdtemp");
  // mkdtemp has replaced the X's in place, so `tmpl` is now the real folder. Storing it only after
  // success keeps the destructor from removing a folder that was never made.
  p->temp_dir_ = tmpl;
  p->state_dir_ = tmpl + "/state";

  int out[2];
  // With O_CLOEXEC the child inherits neither pipe end as such; the dup2 below gives it the write
  // end as descriptor 1 only.
  if (::pipe2(out, O_CLOEXEC) != 0) return ErrnoError(errno, "pipe");
  const std::string log_path = tmpl + "/devbackend.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_s = {binary, "--state", p->state_dir_, "--port", "0"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in `argv_s`, which must not change until the spawn has
  // returned.
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawn returns its error number instead of setting errno, hence `rc` here.
    return ErrnoError(rc, "spawn devbackend");
  }
  // Recorded before the ready line is read, so a child that never becomes ready is still stopped
  // by the destructor.
  p->pid_ = pid;
  Result<std::string> line = ReadLine(out[0], std::chrono::seconds(20));
  ::close(out[0]);
  if (!line) return Error::New(line.error().message() + "; its log:\n" + p->LogText());

  // "devbackend listening URL admin URL ca PATH bases URL,URL"
  std::vector<std::string> words = Split(*line, ' ');
  // Each keyword is followed by its value, and the bound keeps i + 1 inside the list. "admin A ca
  // P bases U,V" sets the admin address to A, the CA file to P and the bases to U and V.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "admin") p->admin_url_ = words[i + 1];
    if (words[i] == "ca") p->ca_file_ = words[i + 1];
    if (words[i] == "bases") p->base_urls_ = Split(words[i + 1], ',');
  }
  if (p->admin_url_.empty() || p->ca_file_.empty() || p->base_urls_.empty()) {
    return Error::New("devbackend: unexpected ready line: " + *line);
  }
  return p;
}

DevbackendProcess::~DevbackendProcess() {
  // The child has to be gone before its folder is removed, or it could still be writing there.
  Stop();
  if (!temp_dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, as a destructor should
    // not throw.
    fs::remove_all(temp_dir_, ec);
  }
}

std::string DevbackendProcess::LogText() const {
  std::ifstream in(temp_dir_ + "/devbackend.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error DevbackendProcess::Stop() {
  // Makes a second Stop, such as the destructor's after an explicit one, do nothing. It also
  // matters because kill with pid -1 would signal every process the test may signal.
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGTERM);
  // A value means the child has ended and been reaped; nullopt means it still runs, so it is
  // killed and reaped below.
  std::optional<int> status = test::WaitForExit(pid_, std::chrono::seconds(10));
  Error err;
  if (!status) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    err = Error::New("devbackend did not stop within 10 s of SIGTERM");
  } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    // This is the raw wait status, not the exit code: an exit with code 1 is shown as 256, death
    // by SIGKILL as 9.
    err = Error::New("devbackend ended with status " + std::to_string(*status));
  }
  pid_ = -1;
  return err;
}

HttpReply DevbackendProcess::Admin(const std::string& method, const std::string& path, const nlohmann::json& body) {
  // A null `body` becomes an empty string, so a DELETE carries no body at all and a POST carries
  // an empty one.
  return HttpCall(method, admin_url_ + path, body.is_null() ? "" : body.dump(),
                  {"Content-Type: application/json"});
}

Error DevbackendProcess::AdminOk(const std::string& method, const std::string& path, const nlohmann::json& body) {
  HttpReply r = Admin(method, path, body);
  if (r.status == 200) return {};
  return Error::New("admin " + method + " " + path + ": " + (r.error.empty() ? std::to_string(r.status) + " " + r.body : r.error));
}

Error DevbackendProcess::AddFault(const nlohmann::json& fault) { return AdminOk("POST", "/admin/faults", fault); }
Error DevbackendProcess::ClearFaults() { return AdminOk("DELETE", "/admin/faults", nullptr); }
Error DevbackendProcess::Reset() { return AdminOk("POST", "/admin/reset", nullptr); }
Error DevbackendProcess::SetDead(const std::string& mode, int base) {
  return AdminOk("POST", "/admin/dead", {{"mode", mode}, {"base", base}});
}
Error DevbackendProcess::PayOrder(const std::string& order_id) {
  return AdminOk("POST", "/admin/orders/" + order_id + "/pay", nullptr);
}
Error DevbackendProcess::ExpireTokens(bool refresh_too) {
  return AdminOk("POST", "/admin/tokens/expire", {{"refresh", refresh_too}});
}
Error DevbackendProcess::SetNodes(const nlohmann::json& nodes) {
  return AdminOk("POST", "/admin/nodes", {{"nodes", nodes}});
}
Error DevbackendProcess::PublishRemoteValues(const nlohmann::json& values) {
  return AdminOk("POST", "/admin/remote-values", {{"values", values}});
}
Error DevbackendProcess::PublishRelease(const nlohmann::json& release) { return AdminOk("POST", "/admin/release", release); }

Result<std::string> DevbackendProcess::EmailCode(const std::string& email) {
  // The address goes into a query string, where a plain "+" could be read as a space: "a+b@c"
  // becomes "a%2Bb%40c". The buffer belongs to libcurl and is released with curl_free.
  char* escaped = curl_easy_escape(nullptr, email.c_str(), static_cast<int>(email.size()));
  HttpReply r = Admin("GET", std::string("/admin/email-code?email=") + escaped);
  curl_free(escaped);
  if (r.status != 200) return Error::New("no e-mail code for " + email + ": " + r.body + r.error);
  return r.Json().value("code", std::string());
}

Result<nlohmann::json> DevbackendProcess::Requests(std::int64_t since) {
  HttpReply r = Admin("GET", "/admin/requests?since=" + std::to_string(since));
  if (r.status != 200) return Error::New("admin requests: " + r.body + r.error);
  return r.Json();
}

HttpReply DevbackendProcess::Call(const std::string& method, const std::string& path, const std::string& body,
                                  const std::string& token, int base) {
  std::vector<std::string> headers = {"Accept: application/json", "X-App-Platform: windows", "X-App-Version: 5"};
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  // `at` throws std::out_of_range for an index with no base; a negative one turns into a huge
  // unsigned value and throws as well.
  return HttpCall(method, base_urls_.at(base) + path, body, headers, ca_file_);
}

}  // namespace orv::testsupport
