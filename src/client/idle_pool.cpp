#include "client/idle_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaline::net::detail {

namespace asio = boost::asio;

namespace {

const void* contextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

enum class ParkedState { usable, closed, spoke };

// A parked connection is usable when the peer has neither closed it nor sent
// anything unasked: one non-blocking peek, the check every mature client makes
// before reusing a connection.
ParkedState parkedState(IdlePool::Socket& socket) {
  char byte = 0;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return ParkedState::spoke;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? ParkedState::usable
                                                            : ParkedState::closed;
}

// How long a destination that sent bytes nobody asked for gets no connection
// back for a second request. Such bytes may also come after the next request
// went out on the connection, where nothing tells them from its answer: from
// a peer that has done it once, every answer comes on a connection of its own.
constexpr auto kDistrustFor = std::chrono::seconds(60);

// The connections to one destination, idle and under way, in every
// io_context.
struct HostCounts {
  std::atomic<std::size_t> idle{0};
  std::atomic<std::size_t> active{0};
  // Steady-clock ticks until which connections to it are not reused.
  std::atomic<IdlePool::Clock::rep> distrustedUntil{0};

  bool distrusted(IdlePool::Clock::time_point now) const {
    return distrustedUntil.load(std::memory_order_relaxed) > now.time_since_epoch().count();
  }
  void distrust(IdlePool::Clock::time_point now) {
    distrustedUntil.store((now + kDistrustFor).time_since_epoch().count(),
                          std::memory_order_relaxed);
  }
};

// Maps that keep a record per destination drop the records no longer in use
// each time they have doubled, so they stay within twice what is in use.
constexpr std::size_t kPurgeFloor = 64;

}  // namespace

struct IdlePool::Shared {
  struct Limits {
    std::size_t maxIdle;
    std::size_t maxIdlePerHost;
    Clock::duration lifetime;
    Clock::duration trimGrace;
  };
  explicit Shared(const Limits& l) : limits(l) {}

  const Limits limits;
  std::atomic<std::size_t> idle{0};
  std::atomic<std::size_t> active{0};

  // Taken when an io_context first meets a destination, when the pool first
  // meets an io_context, and when a trim asks the others. It may be taken
  // under a shard's lock, never the other way round.
  mutable std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<HostCounts>> hosts;
  std::size_t purgeHostsAt = kPurgeFloor;
  // Emptied by the pool's destructor: a shard holds this in turn.
  std::vector<std::pair<const void*, std::shared_ptr<Shard>>> shards;

  // The limits are checked without a lock: a count read while another
  // io_context changes it is off by that change, which its own check sees.
  bool overTotal() const {
    return idle.load(std::memory_order_relaxed) >
           limits.maxIdle + active.load(std::memory_order_relaxed);
  }
  bool overHost(const HostCounts& host) const {
    return host.idle.load(std::memory_order_relaxed) >
           limits.maxIdlePerHost + host.active.load(std::memory_order_relaxed);
  }

  std::shared_ptr<HostCounts> countsFor(const std::string& key) {
    std::lock_guard lock(mu);
    auto [it, added] = hosts.try_emplace(key);
    if (auto counts = it->second.lock()) return counts;
    auto counts = std::make_shared<HostCounts>();
    it->second = counts;
    if (added && hosts.size() >= purgeHostsAt) {
      std::erase_if(hosts, [](const auto& host) { return host.second.expired(); });
      purgeHostsAt = std::max(kPurgeFloor, 2 * hosts.size());
    }
    return counts;
  }

  std::vector<std::shared_ptr<Shard>> shardsBut(const Shard* self) const {
    std::vector<std::shared_ptr<Shard>> others;
    std::lock_guard lock(mu);
    for (const auto& [context, shard] : shards) {
      if (shard.get() != self) others.push_back(shard);
    }
    return others;
  }
};

// The idle connections of one io_context. Its lock is contended only when
// another io_context asks it to trim.
class IdlePool::Shard : public std::enable_shared_from_this<Shard> {
 public:
  Shard(std::shared_ptr<Shared> shared, asio::any_io_executor executor)
      : shared_(std::move(shared)), executor_(std::move(executor)) {}

  std::optional<Socket> take(const std::string& key);
  void put(const std::string& key, Socket socket);
  void claim(const std::string& key);
  void settle(const std::string& key);
  // Another io_context is over a limit with too few connections of its own
  // to close.
  void trimOnRequest();

 private:
  struct Host {
    std::shared_ptr<HostCounts> counts;
    // This io_context's share of the counts.
    std::size_t idle = 0;
    std::size_t active = 0;
  };
  struct Entry {
    Host* host;
    Socket socket;
    Clock::time_point since;
  };
  using Entries = std::list<Entry>;
  struct PendingTrim;

  Host& hostLocked(const std::string& key);
  void dropLocked(Entries::iterator it);
  bool overLocked(const Host& host) const {
    return shared_->overTotal() || shared_->overHost(*host.counts);
  }
  // Closes this io_context's connections beyond the limits. Returns when to
  // look again at those left for their grace; `wanting` tells whether the
  // limits need other io_contexts' connections closed as well.
  std::optional<Clock::time_point> trimLocked(Clock::time_point now, bool& wanting);
  void scheduleTrimLocked(bool mayAsk);
  void armTrimLocked(Clock::time_point at);
  void runTrim();
  void sweepLocked(Clock::time_point now);
  void armSweepLocked();

  const std::shared_ptr<Shared> shared_;
  const asio::any_io_executor executor_;
  std::mutex mu_;
  Entries entries_;  // oldest first
  std::unordered_map<std::string, Host> hosts_;
  std::size_t purgeHostsAt_ = kPurgeFloor;
  bool sweepArmed_ = false;
  bool trimScheduled_ = false;
  // Whether the scheduled trim may ask the other io_contexts to trim; a trim
  // made on request does not, so requests never go round in circles.
  bool trimMayAsk_ = false;
};

IdlePool::Shard::Host& IdlePool::Shard::hostLocked(const std::string& key) {
  if (auto found = hosts_.find(key); found != hosts_.end()) return found->second;
  if (hosts_.size() >= purgeHostsAt_) {
    std::erase_if(
        hosts_, [](const auto& host) { return host.second.idle == 0 && host.second.active == 0; });
    purgeHostsAt_ = std::max(kPurgeFloor, 2 * hosts_.size());
  }
  return hosts_.emplace(key, Host{shared_->countsFor(key)}).first->second;
}

std::optional<IdlePool::Socket> IdlePool::Shard::take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto found = hosts_.find(key);
  if (found == hosts_.end()) return std::nullopt;
  Host* host = &found->second;
  const auto now = Clock::now();
  for (auto it = entries_.end(); host->idle > 0 && it != entries_.begin();) {
    --it;
    if (it->host != host) continue;
    const bool expired = now - it->since >= shared_->limits.lifetime;
    const ParkedState state = expired ? ParkedState::closed : parkedState(it->socket);
    if (state == ParkedState::spoke) host->counts->distrust(now);
    if (state != ParkedState::usable || host->counts->distrusted(now)) {
      auto dead = it++;
      dropLocked(dead);
      continue;
    }
    Socket socket = std::move(it->socket);
    --host->idle;
    host->counts->idle.fetch_sub(1, std::memory_order_relaxed);
    shared_->idle.fetch_sub(1, std::memory_order_relaxed);
    entries_.erase(it);
    return socket;
  }
  return std::nullopt;
}

void IdlePool::Shard::put(const std::string& key, Socket socket) {
  std::lock_guard lock(mu_);
  Host& host = hostLocked(key);
  if (host.counts->distrusted(Clock::now())) {
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  ++host.idle;
  host.counts->idle.fetch_add(1, std::memory_order_relaxed);
  shared_->idle.fetch_add(1, std::memory_order_relaxed);
  entries_.push_back(Entry{&host, std::move(socket), Clock::now()});
  if (!sweepArmed_) armSweepLocked();
  if (overLocked(host)) scheduleTrimLocked(true);
}

void IdlePool::Shard::claim(const std::string& key) {
  std::lock_guard lock(mu_);
  Host& host = hostLocked(key);
  ++host.active;
  host.counts->active.fetch_add(1, std::memory_order_relaxed);
  shared_->active.fetch_add(1, std::memory_order_relaxed);
}

void IdlePool::Shard::settle(const std::string& key) {
  std::lock_guard lock(mu_);
  auto found = hosts_.find(key);
  if (found == hosts_.end() || found->second.active == 0) return;
  Host& host = found->second;
  --host.active;
  host.counts->active.fetch_sub(1, std::memory_order_relaxed);
  shared_->active.fetch_sub(1, std::memory_order_relaxed);
  if (overLocked(host)) scheduleTrimLocked(true);
}

void IdlePool::Shard::trimOnRequest() {
  std::lock_guard lock(mu_);
  scheduleTrimLocked(false);
}

void IdlePool::Shard::dropLocked(Entries::iterator it) {
  --it->host->idle;
  it->host->counts->idle.fetch_sub(1, std::memory_order_relaxed);
  shared_->idle.fetch_sub(1, std::memory_order_relaxed);
  boost::system::error_code ec;
  it->socket.close(ec);
  entries_.erase(it);
}

std::optional<IdlePool::Clock::time_point> IdlePool::Shard::trimLocked(Clock::time_point now,
                                                                       bool& wanting) {
  std::optional<Clock::time_point> again;
  auto dropOrWait = [&](Entries::iterator entry) {
    if (now - entry->since >= shared_->limits.trimGrace) {
      dropLocked(entry);
      return;
    }
    const Clock::time_point at = entry->since + shared_->limits.trimGrace;
    if (!again || at < *again) again = at;
  };
  // Oldest first: the newest are the ones handed out next.
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto entry = it++;
    if (shared_->overHost(*entry->host->counts)) dropOrWait(entry);
  }
  const std::size_t idle = shared_->idle.load(std::memory_order_relaxed);
  const std::size_t limit =
      shared_->limits.maxIdle + shared_->active.load(std::memory_order_relaxed);
  std::size_t over = idle > limit ? idle - limit : 0;
  for (auto it = entries_.begin(); over > 0 && it != entries_.end(); --over) dropOrWait(it++);
  wanting = over > 0;
  for (const auto& [key, host] : hosts_) {
    wanting = wanting || (host.idle == 0 && shared_->overHost(*host.counts));
  }
  return again;
}

// Runs a trim and is its only holder: the flag is cleared when the trim goes,
// run or not (a loop that shuts down destroys it unrun), so a later call
// schedules a new one.
struct IdlePool::Shard::PendingTrim {
  std::weak_ptr<Shard> shard;

  explicit PendingTrim(std::weak_ptr<Shard> s) : shard(std::move(s)) {}
  PendingTrim(PendingTrim&& other) noexcept : shard(std::move(other.shard)) {}
  PendingTrim(const PendingTrim&) = delete;
  ~PendingTrim() {
    if (auto s = shard.lock()) {
      std::lock_guard lock(s->mu_);
      s->trimScheduled_ = false;
    }
  }

  void run() {
    auto s = shard.lock();
    shard.reset();
    if (s) s->runTrim();
  }
};

void IdlePool::Shard::runTrim() {
  std::vector<std::shared_ptr<Shard>> others;
  {
    std::lock_guard lock(mu_);
    trimScheduled_ = false;
    const bool mayAsk = std::exchange(trimMayAsk_, false);
    bool wanting = false;
    if (auto again = trimLocked(Clock::now(), wanting)) {
      trimMayAsk_ = mayAsk;
      armTrimLocked(*again);
    }
    if (wanting && mayAsk) others = shared_->shardsBut(this);
  }
  for (const auto& other : others) other->trimOnRequest();
}

// Two rounds through the loop: the first lets the loop poll for events, the
// second runs after the handlers of what it found, among them requests that
// want the connections just parked.
void IdlePool::Shard::scheduleTrimLocked(bool mayAsk) {
  trimMayAsk_ = trimMayAsk_ || mayAsk;
  if (trimScheduled_) return;
  trimScheduled_ = true;
  asio::post(executor_, [executor = executor_, trim = PendingTrim(weak_from_this())]() mutable {
    asio::post(executor, [trim = std::move(trim)]() mutable { trim.run(); });
  });
}

void IdlePool::Shard::armTrimLocked(Clock::time_point at) {
  trimScheduled_ = true;
  auto timer = std::make_shared<asio::steady_timer>(executor_, at);
  timer->async_wait([timer, trim = PendingTrim(weak_from_this())](
                        const boost::system::error_code&) mutable { trim.run(); });
}

void IdlePool::Shard::sweepLocked(Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().since >= shared_->limits.lifetime) {
    dropLocked(entries_.begin());
  }
}

// Connections past their lifetime are closed by a timer, not only when the
// next request passes by, so an idle relay holds no stale connections open.
void IdlePool::Shard::armSweepLocked() {
  sweepArmed_ = true;
  auto timer = std::make_shared<asio::steady_timer>(executor_);
  timer->expires_at(entries_.front().since + shared_->limits.lifetime);
  // The flag is cleared when the handler goes, run or not (a loop that shuts
  // down destroys it unrun), so a later put arms a new sweep.
  struct Disarm {
    std::weak_ptr<Shard> shard;
    Disarm(const Disarm&) = delete;
    Disarm(Disarm&& other) noexcept : shard(std::move(other.shard)) {}
    explicit Disarm(std::weak_ptr<Shard> s) : shard(std::move(s)) {}
    ~Disarm() {
      if (auto s = shard.lock()) {
        std::lock_guard lock(s->mu_);
        s->sweepArmed_ = false;
      }
    }
  };
  timer->async_wait(
      [timer, disarm = Disarm(weak_from_this())](const boost::system::error_code&) mutable {
        auto shard = disarm.shard.lock();
        disarm.shard.reset();  // this run settles the flag itself
        if (!shard) return;
        std::lock_guard lock(shard->mu_);
        shard->sweepArmed_ = false;
        shard->sweepLocked(Clock::now());
        if (!shard->entries_.empty()) shard->armSweepLocked();
      });
}

IdlePool::IdlePool(std::size_t maxIdle, std::size_t maxIdlePerHost, Clock::duration lifetime,
                   Clock::duration trimGrace)
    : shared_(
          std::make_shared<Shared>(Shared::Limits{maxIdle, maxIdlePerHost, lifetime, trimGrace})) {}

// The shards go with the pool, closing their connections; a timer that
// fires later finds its shard gone.
IdlePool::~IdlePool() {
  // Emptied by the pool's destructor: a shard holds this in turn.
  std::vector<std::pair<const void*, std::shared_ptr<Shard>>> shards;
  {
    std::lock_guard lock(shared_->mu);
    shards.swap(shared_->shards);
  }
}

// The shards found last on a thread spare the pool's lock; a pool keeps its
// shards for life.
IdlePool::Shard& IdlePool::shardOf(const asio::any_io_executor& executor) {
  const void* context = contextOf(executor);
  if (const KnownShard* known =
          knownShards_.find([&](const KnownShard& k) { return k.context == context; })) {
    return *known->shard;
  }
  Shard* shard = nullptr;
  {
    std::lock_guard lock(shared_->mu);
    auto found = std::find_if(shared_->shards.begin(), shared_->shards.end(),
                              [&](const auto& s) { return s.first == context; });
    if (found == shared_->shards.end()) {
      shared_->shards.emplace_back(context, std::make_shared<Shard>(shared_, executor));
      found = std::prev(shared_->shards.end());
    }
    shard = found->second.get();
  }
  knownShards_.keep(KnownShard{context, shard});
  return *shard;
}

void IdlePool::distrust(const std::string& key) {
  shared_->countsFor(key)->distrust(Clock::now());
}

std::optional<IdlePool::Socket> IdlePool::take(const std::string& key,
                                               const asio::any_io_executor& executor) {
  return shardOf(executor).take(key);
}

void IdlePool::put(const std::string& key, Socket socket) {
  if (shared_->limits.maxIdle == 0 || shared_->limits.maxIdlePerHost == 0) return;
  shardOf(socket.get_executor()).put(key, std::move(socket));
}

void IdlePool::claim(const std::string& key, const asio::any_io_executor& executor) {
  shardOf(executor).claim(key);
}

void IdlePool::settle(const std::string& key, const asio::any_io_executor& executor) {
  shardOf(executor).settle(key);
}

std::size_t IdlePool::idleCount(const std::string& key) const {
  std::lock_guard lock(shared_->mu);
  auto found = shared_->hosts.find(key);
  if (found == shared_->hosts.end()) return 0;
  auto counts = found->second.lock();
  return counts ? counts->idle.load(std::memory_order_relaxed) : 0;
}

std::size_t IdlePool::idleCount() const {
  return shared_->idle.load(std::memory_order_relaxed);
}

}  // namespace tessaline::net::detail
