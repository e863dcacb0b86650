#include "service/connection_table.h"

namespace orv::service {
namespace {

// The part of a line of `bytes` that counts against the shared budget.
std::size_t charged(std::size_t bytes) { return bytes > kFreeLineBytes ? bytes - kFreeLineBytes : 0; }

}  // namespace

connectionTable::slot connectionTable::admit(std::shared_ptr<platform::PipeConn> conn) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (entries_.size() < kMaxConnections) break;
    // The oldest that has sent part of a line: a real client sends its line
    // whole, so it is not among them; else the oldest still silent.
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->reading && it->bytes > 0) {
        oldest = it;
        break;  // entries are in order of arrival
      }
      if (it->reading && oldest == entries_.end()) oldest = it;
    }
    if (oldest != entries_.end()) {
      // Its pending read fails at once; its owner ends and gives the place
      // back moments later. Until then the table is over its cap by one.
      oldest->reading = false;
      oldest->conn->Interrupt();
      break;
    }
    freed_.wait(lk);
  }
  entries_.push_back(entry{std::move(conn), 0, true});
  return slot(this, std::prev(entries_.end()));
}

std::size_t connectionTable::budgetUsed() const {
  std::lock_guard lk(mu_);
  return used_;
}

bool connectionTable::slot::grow(std::size_t n) {
  std::lock_guard lk(table_->mu_);
  std::size_t more = charged(it_->bytes + n) - charged(it_->bytes);
  if (table_->used_ + more > kRequestBudget) return false;
  table_->used_ += more;
  it_->bytes += n;
  return true;
}

void connectionTable::slot::lineDone() {
  std::lock_guard lk(table_->mu_);
  it_->reading = false;
}

connectionTable::slot::~slot() {
  if (!table_) return;
  {
    std::lock_guard lk(table_->mu_);
    table_->used_ -= charged(it_->bytes);
    table_->entries_.erase(it_);
  }
  table_->freed_.notify_one();
}

}  // namespace orv::service
