#include "base/logger.h"

#include <ctime>
#include <mutex>

#include "base/fd_file.h"

namespace orv::log {

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) CloseFd(fd_);
}

bool FdWriter::Write(std::string_view bytes) {
  // One write call per line keeps lines whole; the loop is only for a short write.
  return WriteAllFd(fd_, bytes);
}

bool MultiWriter::Write(std::string_view bytes) {
  for (auto& w : writers_) w->Write(bytes);
  return true;
}

Result<std::shared_ptr<FdWriter>> OpenLogFile(const std::string& path, unsigned mode) {
  // Appending even after the truncation, so concurrent writers never overwrite.
  std::optional<std::uint64_t> size = FileSizeOf(path);
  Result<int> fd = OpenAppendFd(path, mode, size && *size > kTruncateAbove);
  if (!fd) return fd.error();
  return std::make_shared<FdWriter>(*fd, true);
}

namespace {
std::mutex g_mu;  // guards g_out
std::shared_ptr<Writer>& out() {
  static std::shared_ptr<Writer> w = Stderr();
  return w;
}
}  // namespace

std::shared_ptr<Writer> Stderr() {
  static std::shared_ptr<Writer> w = std::make_shared<FdWriter>(kStderrFd, false);
  return w;
}

void SetOutput(std::shared_ptr<Writer> w) {
  std::lock_guard lk(g_mu);
  out() = std::move(w);
}

std::string Prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm = LocalTime(t);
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
