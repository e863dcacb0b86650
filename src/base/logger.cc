#include "base/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace orv::log {

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool FdWriter::Write(std::string_view bytes) {
  // One write call per line keeps lines whole; loop only for a short write.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool MultiWriter::Write(std::string_view bytes) {
  for (auto& w : writers_) w->Write(bytes);
  return true;
}

Result<std::shared_ptr<FdWriter>> OpenLogFile(const std::string& path, unsigned mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kTruncateAbove) {
    flags |= O_TRUNC;
  } else {
    flags |= O_APPEND;
  }
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return ErrnoError(errno, "open " + path);
  if (flags & O_TRUNC) {
    // Keep appending after the truncation so concurrent writers never overwrite.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND);
  }
  return std::make_shared<FdWriter>(fd, true);
}

namespace {
std::mutex g_mu;  // guards g_out
std::shared_ptr<Writer>& out() {
  static std::shared_ptr<Writer> w = Stderr();
  return w;
}
}  // namespace

std::shared_ptr<Writer> Stderr() {
  static std::shared_ptr<Writer> w = std::make_shared<FdWriter>(2, false);
  return w;
}

void SetOutput(std::shared_ptr<Writer> w) {
  std::lock_guard lk(g_mu);
  out() = std::move(w);
}

std::string Prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Print(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Held across the write so lines from different threads never interleave.
  std::lock_guard lk(g_mu);
  out()->Write(line);
}

}  // namespace orv::log
