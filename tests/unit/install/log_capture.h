// Collects the logger's lines (without their time prefix) for the life of the
// object, then gives the output back to standard error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"

namespace orv::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { log::SetOutput(sink_); }
  ~LogCapture() { log::SetOutput(log::Stderr()); }
  const std::vector<std::string>& lines() const { return sink_->lines; }

 private:
  struct Sink : log::Writer {
    std::vector<std::string> lines;
    bool Write(std::string_view b) override {
      // "YYYY/MM/DD HH:MM:SS message\n"
      lines.emplace_back(b.substr(20, b.size() - 21));
      return true;
    }
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace orv::test
