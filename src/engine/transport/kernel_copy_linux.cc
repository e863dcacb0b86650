#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/transport/kernel_copy.h"

namespace orv::engine {
namespace {

// The default pipe size (16 pages). A 256 KiB pipe saved under a tenth of
// the CPU and no throughput on loopback, while holding four times the
// pages per direction in flight.
constexpr std::size_t kPipeBytes = 64 * 1024;

// splice(2) into a socket whose peer has gone raises SIGPIPE on the calling
// thread (it takes no MSG_NOSIGNAL), which would end the whole process. The
// threads that splice keep SIGPIPE blocked, and take back a signal a failed
// call left pending, so only the error remains.
sigset_t sigpipeOnly() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

void blockSigpipeOnThisThread() {
  thread_local const bool blocked = [] {
    sigset_t s = sigpipeOnly();
    return pthread_sigmask(SIG_BLOCK, &s, nullptr) == 0;
  }();
  (void)blocked;
}

void takeBackSigpipe() {
  sigset_t s = sigpipeOnly();
  timespec now{0, 0};
  while (::sigtimedwait(&s, nullptr, &now) > 0) {
  }
}

KernelMove spliceOnce(int in, int out, std::size_t max) {
  blockSigpipeOnThisThread();
  for (;;) {
    ssize_t n = ::splice(in, nullptr, out, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    int err = errno;
    if (err == EINTR) continue;
    if (err == EPIPE) takeBackSigpipe();
    if (err == EAGAIN) return {0, std::make_error_code(std::errc::operation_would_block)};
    return {0, std::error_code(err, std::system_category())};
  }
}

class SplicePipe : public KernelPipe {
 public:
  SplicePipe(int r, int w) : r_(r), w_(w) {}
  ~SplicePipe() override {
    ::close(r_);
    ::close(w_);
  }
  KernelMove Fill(int fd, std::size_t max) override { return spliceOnce(fd, w_, max); }
  KernelMove Drain(int fd, std::size_t max) override { return spliceOnce(r_, fd, max); }
  std::size_t Capacity() const override { return kPipeBytes; }

 private:
  int r_;
  int w_;
};

}  // namespace

std::unique_ptr<KernelPipe> KernelPipe::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  return std::make_unique<SplicePipe>(fds[0], fds[1]);
}

// An eighth of the descriptor limit at most (a quarter of the descriptors in
// pipes), and no more than 1,024 pipes: only flows with bytes in flight hold
// one, and beyond that many at once the others copy through user space.
std::size_t KernelPipe::PoolCeiling() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024;
  return std::min<std::size_t>(1024, lim.rlim_cur / 8);
}

}  // namespace orv::engine
