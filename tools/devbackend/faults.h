// Faults that tests inject per path (a refusal, a 5xx, an odd body, a delay)
// and the log of what clients sent, for tests to assert on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "reply.h"

namespace orv::devbackend {

struct Fault {
  std::string path;    // exact path, "prefix*", or "*" for every path
  std::string method;  // empty: any method
  int base = -1;       // index of the base it applies to; -1: all
  int status = 0;      // 0: answer normally (after the delay)
  std::string error;   // answer {"error": error} with `status`
  std::optional<std::string> body;  // raw answer body; wins over `error`
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;  // extra answer headers (e.g. Location)
  std::int64_t delay_ms = 0;
  int remaining = -1;  // uses left; -1: until cleared
};

Result<Fault> ParseFault(const Json& j);
Json FaultJson(const Fault& f);

class FaultTable {
 public:
  void Add(Fault f);
  void Clear();
  Json List();
  // The first fault that applies, with one of its uses spent.
  std::optional<Fault> Take(const std::string& method, const std::string& path, int base);

 private:
  // Guards faults_; a leaf lock.
  std::mutex mu_;
  std::vector<Fault> faults_;
};

class RequestLog {
 public:
  void Add(Json entry);  // gets a "seq" member
  // Entries with seq above `after`, and the highest seq so far.
  Json Since(std::int64_t after);
  void Clear();

 private:
  static constexpr std::size_t kKeep = 2000;
  // Guards the members below; a leaf lock.
  std::mutex mu_;
  std::vector<Json> entries_;
  std::int64_t next_seq_ = 1;
};

// Waits that end early when the process shuts down, so a delayed answer never
// holds up a clean exit.
class Sleeper {
 public:
  // False when interrupted by Stop.
  bool SleepFor(std::chrono::milliseconds d);
  void Stop();
  bool stopped();

 private:
  // Guards stopped_; a leaf lock.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace orv::devbackend
