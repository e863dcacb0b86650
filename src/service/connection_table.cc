#include "service/connection_table.h"

namespace orv::service {

// Interrupt makes the owner's pending read fail at once; the owner then ends
// and its slot takes the entry out. Until then the entry still counts, so the
// table never holds more than it allows.
void connectionTable::drop(std::list<entry>::iterator it) {
  it->reading = false;
  it->dropped = true;
  it->conn->Interrupt();
}

connectionTable::slot connectionTable::admit(std::shared_ptr<platform::PipeConn> conn) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (entries_.size() < kMaxConnections) break;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->reading) {
        oldest = it;
        break;  // entries are in order of arrival
      }
    }
    if (oldest != entries_.end()) {
      drop(oldest);
      // Over the cap only until the dropped owner leaves, moments later.
      break;
    }
    freed_.wait(lk);
  }
  entries_.push_back(entry{std::move(conn), Clock::now(), 0, true});
  return slot(this, std::prev(entries_.end()));
}

std::size_t connectionTable::heldBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

bool connectionTable::slot::grow(std::size_t n) {
  std::lock_guard lk(table_->mu_);
  if (it_->dropped) return false;
  while (table_->bytes_ + n > kRequestBudget) {
    auto greediest = table_->entries_.end();
    for (auto it = table_->entries_.begin(); it != table_->entries_.end(); ++it) {
      if (it != it_ && it->reading && it->bytes > 0 &&
          (greediest == table_->entries_.end() || it->bytes > greediest->bytes)) {
        greediest = it;
      }
    }
    if (greediest == table_->entries_.end() || greediest->bytes <= it_->bytes + n) return false;
    // Its bytes are given back now; its owner only has to notice.
    table_->bytes_ -= greediest->bytes;
    greediest->bytes = 0;
    table_->drop(greediest);
  }
  table_->bytes_ += n;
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
    table_->bytes_ -= it_->bytes;
    table_->entries_.erase(it_);
  }
  table_->freed_.notify_one();
}

}  // namespace orv::service
