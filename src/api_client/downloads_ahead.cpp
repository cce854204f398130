#include "api_client/downloads_ahead.hpp"

#include <utility>

namespace orbitfolio {

DownloadsAhead::DownloadsAhead(const ApiClient& client)
    : client_(client.another_connection([this] {
        std::lock_guard lock(mutex_);
        return stopping_;
      })) {}

DownloadsAhead::~DownloadsAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::optional<uint64_t> DownloadsAhead::ask(std::string logical) {
  std::lock_guard lock(mutex_);
  if (given_up_ || stopping_ || items_.size() >= kAheadMaxWaiting) return std::nullopt;
  const uint64_t ticket = next_ticket_++;
  items_.push_back(Item{ticket, std::move(logical), State::kAsked, std::nullopt});
  // Started by the first body asked for: most runs with a feed (the entries of the run's own
  // uploads, deletions, folders) never ask for one.
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  changed_.notify_all();
  return ticket;
}

DownloadsAhead::Item* DownloadsAhead::find(uint64_t ticket) {
  for (auto& item : items_) {
    if (item.ticket == ticket) return &item;
  }
  return nullptr;
}

std::optional<Result<BodyInMemory>> DownloadsAhead::take(uint64_t ticket) {
  std::unique_lock lock(mutex_);
  while (!items_.empty() && items_.front().ticket < ticket) items_.pop_front();
  if (items_.empty() || items_.front().ticket != ticket) return std::nullopt;
  changed_.wait(lock, [this] { return items_.front().state == State::kDone; });
  auto outcome = std::move(items_.front().outcome);
  items_.pop_front();
  changed_.notify_all();
  return outcome;
}

void DownloadsAhead::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Item* next = nullptr;
    changed_.wait(lock, [&] {
      if (stopping_) return true;
      for (auto& item : items_) {
        if (item.state == State::kAsked) {
          next = &item;
          return true;
        }
      }
      return false;
    });
    if (stopping_) return;
    if (given_up_) {
      // Nothing more is fetched: every body still asked for is handed back unfetched.
      next->state = State::kDone;
      changed_.notify_all();
      continue;
    }
    next->state = State::kFetching;
    const uint64_t ticket = next->ticket;
    const std::string logical = next->logical;
    lock.unlock();
    auto fetched = client_.fetch_in_memory(logical, kAheadMaxBytes);
    lock.lock();
    const bool answered = fetched || fetched.error().starts_with("download failed: ");
    if (!answered) given_up_ = true;
    // take() may have dropped the item meanwhile, and with it whatever the deque held.
    if (Item* item = find(ticket)) {
      if (answered) item->outcome = std::move(fetched);
      item->state = State::kDone;
    }
    changed_.notify_all();
  }
}

}  // namespace orbitfolio
