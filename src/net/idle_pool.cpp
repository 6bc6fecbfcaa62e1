#include "net/idle_pool.hpp"

#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

namespace tessaline::net::detail {

namespace asio = boost::asio;

namespace {

const void* contextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// A parked connection is usable when the peer has neither closed it nor sent
// anything unasked: one non-blocking peek, the check every mature client makes
// before reusing a connection.
bool stillUsable(IdlePool::Socket& socket) {
  char byte = 0;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

IdlePool::IdlePool(std::size_t maxIdle, std::size_t maxIdlePerHost, Clock::duration lifetime,
                   Clock::duration uncheckedFor, Clock::duration trimGrace)
    : maxIdle_(maxIdle),
      maxIdlePerHost_(maxIdlePerHost),
      lifetime_(lifetime),
      uncheckedFor_(uncheckedFor),
      trimGrace_(trimGrace) {}

std::optional<IdlePool::Socket> IdlePool::take(const std::string& key,
                                               const asio::any_io_executor& executor,
                                               bool resendable) {
  const void* context = contextOf(executor);
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  for (auto it = entries_.end(); it != entries_.begin();) {
    --it;
    if (it->context != context || it->key != key) continue;
    const Clock::duration idle = now - it->since;
    const bool checked = !resendable || idle >= uncheckedFor_;
    if (idle >= lifetime_ || (checked && !stillUsable(it->socket))) {
      auto dead = it++;
      dropLocked(dead);
      continue;
    }
    Socket socket = std::move(it->socket);
    auto counts = perKey_.find(key);
    if (--counts->second.idle == 0 && counts->second.active == 0) perKey_.erase(counts);
    entries_.erase(it);
    return socket;
  }
  return std::nullopt;
}

void IdlePool::put(const std::string& key, Socket socket) {
  if (maxIdle_ == 0 || maxIdlePerHost_ == 0) return;
  std::lock_guard lock(mu_);
  ++perKey_[key].idle;
  auto executor = socket.get_executor();
  entries_.push_back(Entry{key, contextOf(executor), std::move(socket), Clock::now()});
  if (!sweepArmed_) armSweepLocked(executor);
  if (overLocked(key)) scheduleTrimLocked(executor);
}

void IdlePool::claim(const std::string& key) {
  std::lock_guard lock(mu_);
  ++perKey_[key].active;
  ++active_;
}

void IdlePool::settle(const std::string& key, const asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  auto counts = perKey_.find(key);
  if (counts == perKey_.end() || counts->second.active == 0) return;
  --counts->second.active;
  --active_;
  if (counts->second.idle == 0 && counts->second.active == 0) perKey_.erase(counts);
  if (overLocked(key)) scheduleTrimLocked(executor);
}

// Only `key` can have gone over its own limit: a call about it is the only
// thing that changes its counts.
bool IdlePool::overLocked(const std::string& key) const {
  if (entries_.size() > maxIdle_ + active_) return true;
  auto counts = perKey_.find(key);
  return counts != perKey_.end() && counts->second.idle > maxIdlePerHost_ + counts->second.active;
}

std::optional<IdlePool::Clock::time_point> IdlePool::trimLocked(Clock::time_point now) {
  std::optional<Clock::time_point> again;
  auto dropOrWait = [&](Entries::iterator entry) {
    if (now - entry->since >= trimGrace_) {
      dropLocked(entry);
      return;
    }
    const Clock::time_point at = entry->since + trimGrace_;
    if (!again || at < *again) again = at;
  };
  // Oldest first: the newest are the ones handed out next.
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto entry = it++;
    const PerKey& counts = perKey_.at(entry->key);
    if (counts.idle > maxIdlePerHost_ + counts.active) dropOrWait(entry);
  }
  std::size_t over =
      entries_.size() > maxIdle_ + active_ ? entries_.size() - maxIdle_ - active_ : 0;
  for (auto it = entries_.begin(); over > 0 && it != entries_.end(); --over) dropOrWait(it++);
  return again;
}

// Runs a trim and is its only holder: the flag is cleared when the trim goes,
// run or not (a loop that shuts down destroys it unrun), so a later call
// schedules a new one.
struct IdlePool::PendingTrim {
  std::weak_ptr<IdlePool> pool;
  asio::any_io_executor executor;

  PendingTrim(std::weak_ptr<IdlePool> p, asio::any_io_executor ex)
      : pool(std::move(p)), executor(std::move(ex)) {}
  PendingTrim(PendingTrim&& other) noexcept
      : pool(std::move(other.pool)), executor(std::move(other.executor)) {}
  PendingTrim(const PendingTrim&) = delete;
  ~PendingTrim() {
    if (auto p = pool.lock()) {
      std::lock_guard lock(p->mu_);
      p->trimScheduled_ = false;
    }
  }

  void run() {
    auto p = pool.lock();
    pool.reset();
    if (!p) return;
    std::lock_guard lock(p->mu_);
    p->trimScheduled_ = false;
    if (auto again = p->trimLocked(Clock::now())) p->armTrimLocked(executor, *again);
  }
};

// Two rounds through the loop: the first lets the loop poll for events, the
// second runs after the handlers of what it found, among them requests that
// want the connections just parked.
void IdlePool::scheduleTrimLocked(const asio::any_io_executor& executor) {
  if (trimScheduled_) return;
  trimScheduled_ = true;
  asio::post(executor, [executor, trim = PendingTrim(weak_from_this(), executor)]() mutable {
    asio::post(executor, [trim = std::move(trim)]() mutable { trim.run(); });
  });
}

void IdlePool::armTrimLocked(const asio::any_io_executor& executor, Clock::time_point at) {
  trimScheduled_ = true;
  auto timer = std::make_shared<asio::steady_timer>(executor, at);
  timer->async_wait([timer, trim = PendingTrim(weak_from_this(), executor)](
                        const boost::system::error_code&) mutable { trim.run(); });
}

std::size_t IdlePool::idleCount(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = perKey_.find(key);
  return it == perKey_.end() ? 0 : it->second.idle;
}

std::size_t IdlePool::idleCount() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void IdlePool::dropLocked(Entries::iterator it) {
  auto counts = perKey_.find(it->key);
  if (counts != perKey_.end() && --counts->second.idle == 0 && counts->second.active == 0) {
    perKey_.erase(counts);
  }
  boost::system::error_code ec;
  it->socket.close(ec);
  entries_.erase(it);
}

void IdlePool::sweepLocked(Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().since >= lifetime_) {
    dropLocked(entries_.begin());
  }
}

// Connections past their lifetime are closed by a timer, not only when the
// next request passes by, so an idle relay holds no stale connections open.
void IdlePool::armSweepLocked(const asio::any_io_executor& executor) {
  sweepArmed_ = true;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_at(entries_.front().since + lifetime_);
  // The flag is cleared when the handler goes, run or not (a loop that shuts
  // down destroys it unrun), so a later put arms a new sweep.
  struct Disarm {
    std::weak_ptr<IdlePool> pool;
    Disarm(const Disarm&) = delete;
    Disarm(Disarm&& other) noexcept : pool(std::move(other.pool)) {}
    explicit Disarm(std::weak_ptr<IdlePool> p) : pool(std::move(p)) {}
    ~Disarm() {
      if (auto p = pool.lock()) {
        std::lock_guard lock(p->mu_);
        p->sweepArmed_ = false;
      }
    }
  };
  timer->async_wait(
      [timer, disarm = Disarm(weak_from_this())](const boost::system::error_code&) mutable {
        auto pool = disarm.pool.lock();
        disarm.pool.reset();  // this run settles the flag itself
        if (!pool) return;
        std::lock_guard lock(pool->mu_);
        pool->sweepArmed_ = false;
        pool->sweepLocked(Clock::now());
        if (!pool->entries_.empty()) pool->armSweepLocked(timer->get_executor());
      });
}

}  // namespace tessaline::net::detail
