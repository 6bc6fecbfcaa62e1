#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ops/metric_family.hpp"

namespace tessaline {

// Live metrics and the registry that owns them. Updates are lock-free atomics;
// a label vector takes a shared lock to find an existing series and an
// exclusive one only to create a new series. Every object handed out by the
// registry lives as long as the registry, so callers may keep references.
//
// Misuse is a programming fault and throws std::logic_error (or its
// std::invalid_argument subclass): a second family with a taken name, an
// invalid metric or label name, unsorted histogram buckets, a wrong number of
// label values, a counter decrease.

namespace detail {
// Counters and histograms keep one copy of their counts per stripe, each on
// cache lines of its own, and sum the stripes when read: the worker threads
// update their own stripes and never pull a line from each other. Threads
// take stripes in turn at their first update.
inline constexpr std::size_t kStripes = 8;
inline constexpr std::size_t kLineBytes = 64;
std::size_t stripeOfThisThread() noexcept;
}  // namespace detail

class Counter {
 public:
  void inc() noexcept {
    whole_[detail::stripeOfThisThread()].value.fetch_add(1, std::memory_order_relaxed);
  }
  // Adds a non-negative amount; whole amounts take the integer fast path.
  void add(double v);
  double value() const noexcept;

 private:
  struct alignas(detail::kLineBytes) Stripe {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Stripe, detail::kStripes> whole_;
  std::atomic<double> fraction_{0};
};

class Gauge {
 public:
  void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(double v) noexcept { value_.fetch_add(v, std::memory_order_relaxed); }
  void inc() noexcept { add(1); }
  void dec() noexcept { add(-1); }
  // Unix time in seconds, with fractions.
  void setToCurrentTime() noexcept;
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `upperBounds`: finite, strictly increasing (see histogramBuckets).
  explicit Histogram(std::shared_ptr<const std::vector<double>> upperBounds);
  void observe(double v) noexcept;
  HistogramSnapshot snapshot() const;

 private:
  // A stripe's counts and sum, starting a cache line.
  static constexpr std::size_t kCountsPerLine = detail::kLineBytes / sizeof(std::uint64_t);
  struct alignas(detail::kLineBytes) Line {
    std::atomic<std::uint64_t> counts[kCountsPerLine];
  };
  struct alignas(detail::kLineBytes) Sum {
    std::atomic<double> value{0};
  };
  std::atomic<std::uint64_t>& count(std::size_t stripe, std::size_t bucket) const noexcept;

  std::shared_ptr<const std::vector<double>> upperBounds_;
  // Per stripe, one non-cumulative count per bound plus the +Inf bucket; the
  // total count is their sum, so a snapshot's +Inf bucket always equals its
  // count.
  std::size_t linesPerStripe_;
  std::unique_ptr<Line[]> lines_;
  std::array<Sum, detail::kStripes> sums_;
};

// The conventional bucket bounds for durations in seconds.
inline constexpr std::array<double, 11> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,    2.5,   5,    10};
std::vector<double> defaultBuckets();

// Validates bucket bounds: empty selects the default buckets, a trailing +Inf
// is dropped (it is implicit), anything not strictly increasing or NaN throws.
std::vector<double> histogramBuckets(std::vector<double> bounds);

namespace detail {
// Orders label-value lists of any string-like element type, so that a vector
// can be searched with a span of string_views without building a key.
struct LabelValuesLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](std::string_view x, std::string_view y) { return x < y; });
  }
};
}  // namespace detail

// A family of series of one metric kind that differ by the values of a fixed
// list of labels. Series appear at their first `withLabelValues`.
template <typename Metric>
class MetricVec : public Collector {
 public:
  MetricVec(std::string name, std::string help, MetricType type,
            std::vector<std::string> labelNames, std::function<std::unique_ptr<Metric>()> make);

  // Values in the order of the label names; their number must match.
  Metric& withLabelValues(std::span<const std::string_view> values);
  template <typename... V>
  requires(std::convertible_to<const V&, std::string_view>&&...) Metric& withLabelValues(
      const V&... values) {
    const std::array<std::string_view, sizeof...(V)> list{std::string_view(values)...};
    return withLabelValues(std::span<const std::string_view>(list));
  }

  const std::vector<std::string>& labelNames() const { return labelNames_; }
  std::vector<std::string> familyNames() const override { return {name_}; }
  void collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> labelNames_;
  std::function<std::unique_ptr<Metric>()> make_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>, detail::LabelValuesLess> children_;
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

extern template class MetricVec<Counter>;
extern template class MetricVec<Gauge>;
extern template class MetricVec<Histogram>;

// The program's own registry: created once at start and passed to whoever
// records or exposes metrics.
class MetricsRegistry {
 public:
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  Counter& newCounter(std::string name, std::string help);
  Gauge& newGauge(std::string name, std::string help);
  // A gauge whose value `value` computes at each collection; `value` is
  // called without any registry lock held and may run on any thread.
  void newGaugeFunc(std::string name, std::string help, std::function<double()> value);
  Histogram& newHistogram(std::string name, std::string help,
                          std::vector<double> buckets = defaultBuckets());
  CounterVec& newCounterVec(std::string name, std::string help,
                            std::vector<std::string> labelNames);
  GaugeVec& newGaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);
  HistogramVec& newHistogramVec(std::string name, std::string help,
                                std::vector<std::string> labelNames,
                                std::vector<double> buckets = defaultBuckets());

  // Adds a collector of several families (process statistics and the like).
  void registerCollector(std::shared_ptr<const Collector> collector);

  // Snapshots of every family that has at least one sample: families sorted
  // by name, the labels of each sample sorted by name, samples sorted by their
  // label values.
  std::vector<MetricFamily> gather() const;

 private:
  template <typename C>
  C& add(std::shared_ptr<C> collector);

  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> names_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

}  // namespace tessaline
