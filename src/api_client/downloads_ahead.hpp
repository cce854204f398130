#pragma once

// Small downloads fetched ahead of their turn on a second connection, so that the service
// prepares the next bodies while the run puts earlier ones in place. Without it every small
// file of a first sync waits for the service's answer, and the service waits while the client
// writes, flushes and records: the two take turns instead of working at the same time.
//
// Only what the HTTP exchange answers is fetched ahead; nothing here touches the folder. The
// caller decides, when an entry's turn comes, whether the body fetched ahead may stand in for
// its own request (an unconditional one: a body fetched ahead is never compared with a local
// file) and writes it out as any download. A body fetched a moment earlier than its turn is
// what an earlier download would have received, with its own tag.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api_client/api_client.hpp"
#include "common/result.hpp"

namespace orbitfolio {

// Bodies up to this size are fetched ahead; larger ones fill the connection on their own.
inline constexpr uint64_t kAheadMaxBytes = 256 * 1024;
// At most this many bodies are asked for and not yet taken (memory: 4 MiB at most).
inline constexpr size_t kAheadMaxWaiting = 16;

class DownloadsAhead {
 public:
  // Fetches on a connection of its own, made from `client` (same service, account, options).
  explicit DownloadsAhead(const ApiClient& client);
  // Stops the fetch under way and drops every body not taken.
  ~DownloadsAhead();
  DownloadsAhead(const DownloadsAhead&) = delete;
  DownloadsAhead& operator=(const DownloadsAhead&) = delete;

  // Asks for a body in turn; nullopt when kAheadMaxWaiting are waiting already or fetching
  // ahead has stopped for this run (the caller fetches that one itself). Tickets count up in
  // the order asked.
  std::optional<uint64_t> ask(std::string logical);

  // What became of the body asked for under `ticket`, waiting while it is being fetched. Every
  // body asked for under an earlier ticket is dropped. Nullopt: nothing that can stand in for
  // the caller's own request (never asked, a transport failure, a body over kAheadMaxBytes, a
  // cancelled run). An error: the service's answer for that file ("download failed: {status}"),
  // which is what the caller's own request would have received.
  std::optional<Result<BodyInMemory>> take(uint64_t ticket);

 private:
  enum class State { kAsked, kFetching, kDone };
  struct Item {
    uint64_t ticket = 0;
    std::string logical;
    State state = State::kAsked;
    std::optional<Result<BodyInMemory>> outcome;
  };
  void work();
  Item* find(uint64_t ticket);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;  // in ticket order
  uint64_t next_ticket_ = 0;
  bool stopping_ = false;  // read by the connection's cancel check as well
  // A failure that is not the service's answer about one file (the connection, a time-out, a
  // body larger than announced): nothing more is fetched ahead, so that a service that cannot
  // be reached is not asked twice for every file.
  bool given_up_ = false;
  ApiClient client_;
  std::thread worker_;  // from the first ask() on; last: it uses everything above
};

}  // namespace orbitfolio
