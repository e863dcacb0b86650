// The process's line logger. Every line is "YYYY/MM/DD HH:MM:SS " (local time),
// the message and a line feed, written with one write per writer, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::log {

// A byte sink. Write returns false on failure; the logger ignores it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own (stderr, say) or owns (a log file).
class FdWriter : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  bool Write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// An ordered list of writers acting as one: each gets the bytes in list order and
// a failing writer never stops the ones after it.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<Writer>> writers)
      : writers_(std::move(writers)) {}
  bool Write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

// Files larger than this are emptied when opened at start-up.
inline constexpr std::uint64_t kTruncateAbove = 1048576;

// Opens a log file for writing (created when missing, mode `mode`): emptied when
// it is larger than kTruncateAbove bytes, appended to otherwise (including when
// its size cannot be read). Missing parent folders are not created here.
Result<std::shared_ptr<FdWriter>> OpenLogFile(const std::string& path, unsigned mode = 0644);

// Replaces the logger's output (stderr until then).
void SetOutput(std::shared_ptr<Writer> w);
std::shared_ptr<Writer> Stderr();

// Writes one line: prefix, message, line feed.
void Print(std::string_view message);

// The prefix for the current local time, "2026/12/16 09:18:20 ".
std::string Prefix();

}  // namespace orv::log
