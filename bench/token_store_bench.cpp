// The token store's common path (a valid token is held) next to the least a
// shared token can cost: a mutex-guarded copy of a shared_ptr, alone and with
// the expiry test written inline. All run on two threads at once, as relayed
// requests do. After the run, the ratios of the store's time per call to the
// other two are printed (of the medians, with --benchmark_repetitions).
//
//   build/bench/token_store_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/io_context.hpp>

#include "base/output_sink.hpp"
#include "token/token_store.hpp"

namespace tessaline {
namespace {

namespace asio = boost::asio;

TokenPtr longLivedToken() {
  auto t = std::make_shared<Token>();
  t->AccessToken = "at-0123456789abcdef0123456789abcdef";
  t->IssuedAt = std::chrono::system_clock::now();
  t->ExpiresAt = t->IssuedAt + std::chrono::hours(1);
  return t;
}

// One store for the whole run, holding a valid token; its renewer must never
// be called, and its executor is never run.
TokenStore& storeWithValidToken() {
  static asio::io_context io;
  static TokenStore store(
      io.get_executor(),
      [](ConfigPtr) -> asio::awaitable<Result<TokenPtr>> {
        std::abort();  // the common path never renews
        co_return fail("unreachable");
      },
      Logger(LoggerOptions{LogLevel::Info, LogFormat::Text, nullptr, {}},
             std::make_shared<MemorySink>()));
  static const bool filled = [] {
    store.recordRenewal(longLivedToken());
    return true;
  }();
  (void)filled;
  return store;
}

void BM_TokenStoreValidToken(benchmark::State& state) {
  TokenStore& store = storeWithValidToken();
  for (auto _ : state) {
    TokenPtr t = store.validToken();
    benchmark::DoNotOptimize(t.get());
  }
  if (!store.validToken()) state.SkipWithError("the held token is not valid");
}

struct GuardedToken {
  std::mutex mu;
  TokenPtr token = longLivedToken();
};

void BM_MutexSharedPtrCopy(benchmark::State& state) {
  static GuardedToken shared;
  for (auto _ : state) {
    TokenPtr t;
    {
      std::lock_guard lock(shared.mu);
      t = shared.token;
    }
    benchmark::DoNotOptimize(t.get());
  }
}

// What the validity test adds to the copy: one reading of the wall clock.
void BM_SystemClockNow(benchmark::State& state) {
  for (auto _ : state) {
    auto now = std::chrono::system_clock::now();
    benchmark::DoNotOptimize(now);
  }
}

// The same copy followed by the validity test written inline: the least that
// a store which must read the wall clock on every call can cost.
void BM_MutexCopyWithExpiryCheck(benchmark::State& state) {
  static GuardedToken shared;
  for (auto _ : state) {
    TokenPtr t;
    {
      std::lock_guard lock(shared.mu);
      t = shared.token;
    }
    if (std::chrono::system_clock::now() > t->ExpiresAt) t.reset();
    benchmark::DoNotOptimize(t.get());
  }
}
BENCHMARK(BM_TokenStoreValidToken)->Threads(2)->UseRealTime();
BENCHMARK(BM_MutexSharedPtrCopy)->Threads(2)->UseRealTime();
BENCHMARK(BM_MutexCopyWithExpiryCheck)->Threads(2)->UseRealTime();
BENCHMARK(BM_SystemClockNow)->Threads(2)->UseRealTime();

// Prints the usual table and remembers each benchmark's time per call.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the benchmark.
    for (const Run& r : runs) {
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median ||
          (r.run_type == Run::RT_Iteration && !medians_.contains(r.run_name.function_name))) {
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
      if (median) medians_.insert(r.run_name.function_name);
    }
  }
  void printRatios() const {
    printRatio("BM_MutexSharedPtrCopy", "mutex-guarded shared_ptr copy");
    printRatio("BM_MutexCopyWithExpiryCheck", "the same copy with an inline expiry check");
  }

 private:
  void printRatio(const std::string& baseline, std::string_view what) const {
    auto store = times_.find("BM_TokenStoreValidToken");
    auto base = times_.find(baseline);
    if (store == times_.end() || base == times_.end() || base->second <= 0) return;
    std::cout << "token store common path / " << what << ": " << store->second / base->second
              << "\n";
  }

  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace
}  // namespace tessaline

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessaline::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
