// devbackend: the stand-in for the vendor's backend, for the dev build, the
// tests and the demo. Prints one ready line on stdout once every listener is up;
// stops cleanly on SIGINT or SIGTERM.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "admin_routes.h"
#include "api_routes.h"
#include "base/logger.h"
#include "https_listener.h"
#include "options.h"
#include "tls_files.h"

namespace orv::devbackend {
namespace {

int Fail(const std::string& message) {
  log::Print("devbackend: " + message);
  return 1;
}

// The line goes to a temporary file that is then renamed over the target, so a reader polling
// `path` sees either no new file or the whole line.
Error WriteReadyFile(const std::string& path, const std::string& line) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << line << "\n";
    // The flush brings out write errors, such as a full disk, before the rename.
    if (!out.flush()) return Error::New("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return ErrnoError(errno, "rename " + tmp);
  return {};
}

// Loads everything that can fail from files first, then starts the bases, then the admin server,
// and only then announces readiness. After the signal it shuts down in an order that lets each
// thread finish.
int Run(int argc, char** argv) {
  Result<Options> parsed = ParseOptions(argc, argv, ORVANTA_DEVBACKEND_DIR);
  if (!parsed) return Fail(parsed.error().message() + "\n" + Usage());
  const Options& opt = *parsed;
  if (opt.help) {
    std::cout << Usage();
    return 0;
  }

  // Every thread started from here on inherits the blocked signals; only the
  // main thread takes them, through sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the client has closed then gives an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Result<TlsFiles> tls = EnsureTlsFiles(opt.state_dir);
  if (!tls) return Fail(tls.error().message());
  Result<SigningKey> key = SigningKey::Load(opt.signing_key);
  if (!key) return Fail(key.error().message());
  Result<ConfigTemplate> tmpl = ConfigTemplate::Load(opt.config_template);
  if (!tmpl) return Fail(tmpl.error().message());
  std::vector<Node> nodes;
  for (const std::string& flag : opt.node_flags) {
    Result<Node> n = NodeFromFlag(flag);
    if (!n) return Fail(n.error().message());
    nodes.push_back(*n);
  }
  // The built-in nodes are used only when no node flag was given; they are not added to those from
  // flags.
  if (nodes.empty()) nodes = DefaultNodes();

  Clock clock;
  Backend backend(opt.backend, clock);
  NodeList node_list(nodes);
  Publications publications(std::move(*key));
  if (opt.publish_remote_values) {
    if (Error e = publications.PublishValues(Json{{"values", DefaultRemoteValues()}})) return Fail(e.message());
  }
  FaultTable faults;
  RequestLog requests;
  Sleeper sleeper;
  // The route callbacks below capture `sv` by reference, so it is declared before the listeners
  // and outlives them.
  Services sv{clock,    backend,         node_list,       *tmpl, publications, faults, requests, sleeper,
              opt.service_id, opt.min_version_code, nodes, opt.publish_remote_values};

  std::vector<std::unique_ptr<HttpsListener>> bases;
  std::vector<HttpsListener*> base_ptrs;
  for (int i = 0; i < opt.bases; ++i) {
    auto listener = std::make_unique<HttpsListener>(
        *tls, [&sv, i](httplib::Server& s, const std::string& url) { RegisterApiRoutes(s, sv, i, url); });
    // Only the first base takes the configured port; the others get free ones. On failure the
    // early return destroys the listeners already started, and their destructors stop them.
    if (Error e = listener->Start(i == 0 ? opt.port : 0)) return Fail(e.message());
    base_ptrs.push_back(listener.get());
    bases.push_back(std::move(listener));
  }

  httplib::Server admin;
  RegisterAdminRoutes(admin, sv, base_ptrs);
  int admin_port = opt.admin_port;
  if (admin_port == 0) {
    admin_port = admin.bind_to_any_port("127.0.0.1");
  } else if (!admin.bind_to_port("127.0.0.1", admin_port)) {
    // A failed bind is folded into the same non-positive value that the test below catches for
    // both cases.
    admin_port = -1;
  }
  if (admin_port <= 0) return Fail("cannot listen for the admin endpoint on 127.0.0.1");
  std::thread admin_thread([&admin] { admin.listen_after_bind(); });

  std::string base_urls;
  for (HttpsListener* l : base_ptrs) base_urls += (base_urls.empty() ? "" : ",") + l->url();
  const std::string ready = "devbackend listening " + base_ptrs.front()->url() + " admin http://127.0.0.1:" +
                            std::to_string(admin_port) + " ca " + tls->ca_cert + " bases " + base_urls;
  // An error here is kept until after the shutdown steps, because returning while admin_thread is
  // still joinable would terminate the process.
  Error ready_error;
  if (!opt.ready_file.empty()) ready_error = WriteReadyFile(opt.ready_file, ready);
  if (!ready_error) {
    std::cout << ready << std::endl;
    log::Print(ready);
    int sig = 0;
    // Blocks the main thread until one of the two signals arrives; a signal sent earlier stays
    // pending and is taken here at once.
    sigwait(&stop_signals, &sig);
    log::Print("devbackend: stopping on signal " + std::to_string(sig));
  }

  // Delayed answers end at once; then the listeners wait for their last requests.
  sleeper.Stop();
  // A stop before the server is running would be lost and the join below would then hang, so this
  // waits up to about a second for it.
  for (int i = 0; i < 500 && !admin.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  admin.stop();
  admin_thread.join();
  // The admin server has ended by now, so none of its routes can switch a base to another mode
  // while the bases stop.
  for (auto& l : bases) l->Stop();
  if (ready_error) return Fail(ready_error.message());
  return 0;
}

}  // namespace
}  // namespace orv::devbackend

int main(int argc, char** argv) { return orv::devbackend::Run(argc, argv); }
