// Which connections the control server holds and what their unfinished request
// lines cost, so that idle, slow or greedy clients cannot crowd out a
// well-formed request from another client:
// - at most kMaxConnections are held; when full, the connection that has waited
//   longest with part of a request line is dropped to make room (else the
//   longest silent one). A real client writes its whole line at once, and the
//   server takes a line that is already there as it accepts, so a real request
//   is never the one dropped;
// - the first kFreeLineBytes of every line are always taken (a real request is
//   a few KiB, so it never waits on anyone else's bytes); what lines hold
//   beyond that shares kRequestBudget, and a client whose line would pass it is
//   refused. All held together: kMaxConnections * kFreeLineBytes + kRequestBudget.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "platform/pipe.h"

namespace orv::service {

inline constexpr std::size_t kMaxConnections = 256;
// Far above what the app sends (one configuration document, a handful of
// parallel probes).
inline constexpr std::size_t kMaxRequestLine = 4u << 20;
inline constexpr std::size_t kFreeLineBytes = 64u << 10;
inline constexpr std::size_t kRequestBudget = 32u << 20;

class connectionTable {
  struct entry {
    std::shared_ptr<platform::PipeConn> conn;
    std::size_t bytes = 0;  // of its request line
    bool reading = true;    // still waiting for its request line
  };

 public:
  // One held connection; gives its place and bytes back when destroyed.
  class slot {
   public:
    slot(slot&& o) noexcept : table_(o.table_), it_(o.it_) { o.table_ = nullptr; }
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;
    slot& operator=(slot&&) = delete;
    ~slot();
    // Accounts `n` more bytes of the request line; false when the budget has
    // no room for them (the caller refuses the request).
    bool grow(std::size_t n);
    // The line is complete: the connection can no longer be dropped for room.
    void lineDone();

   private:
    friend class connectionTable;
    slot(connectionTable* t, std::list<entry>::iterator it) : table_(t), it_(it) {}
    connectionTable* table_;
    std::list<entry>::iterator it_;
  };

  // Takes `conn` in. When the table is full, drops the longest-waiting
  // unfinished connection; when none is unfinished, waits for a place.
  slot admit(std::shared_ptr<platform::PipeConn> conn);

  // What the lines hold beyond their free first bytes, all together.
  std::size_t budgetUsed() const;

 private:
  mutable std::mutex mu_;  // guards entries_ and used_; a leaf lock
  std::condition_variable freed_;
  std::list<entry> entries_;  // in order of arrival
  std::size_t used_ = 0;
};

}  // namespace orv::service
