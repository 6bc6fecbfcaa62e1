/*
 * Implements the metric primitives and the registry that hands them out and snapshots them for a
 * scrape. Counters and histograms spread their updates over per-thread stripes of atomics and add
 * the stripes up when read, so updates take no lock. Each metric lives inside a Collector: a
 * single unlabeled series, a callback gauge or a labeled vector. Registering a collector checks
 * its family names for syntax and uniqueness. gather copies the collector list under a shared
 * lock, collects outside it, drops empty families and sorts labels, series and families so the
 * output order is stable.
 */
#include "ops/metrics_registry.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tessaline {
namespace {

bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

void checkMetricName(std::string_view name) {
  // A name starts with a letter, underscore or colon and goes on with letters, digits, underscores
  // or colons. For example "tessaline_requests_total" passes, while "2xx" or an empty name throws.
  bool ok = !name.empty() && (isNameStart(name[0]) || name[0] == ':');
  for (char c : name) ok = ok && (isNameChar(c) || c == ':');
  if (!ok) throw std::invalid_argument("invalid metric name \"" + std::string(name) + "\"");
}

void checkLabelNames(const std::vector<std::string>& names, MetricType type) {
  std::set<std::string_view> seen;
  for (const std::string& n : names) {
    // Label names follow the metric rules without colons and may not begin with "__". For example
    // "code" passes and "__name" throws.
    bool ok = !n.empty() && isNameStart(n[0]) && !n.starts_with("__");
    for (char c : n) ok = ok && isNameChar(c);
    if (!ok) throw std::invalid_argument("invalid label name \"" + n + "\"");
    // The bucket label of the exposition would clash with it.
    if (type == MetricType::histogram && n == "le") {
      throw std::invalid_argument("\"le\" is not allowed as label name in histograms");
    }
    // The set holds views into `names`, which outlives the loop. For example {"type", "type"}
    // throws on the second entry.
    if (!seen.insert(n).second) throw std::invalid_argument("duplicate label name \"" + n + "\"");
  }
}

void fillSample(const Counter& c, MetricSample& s) {
  s.value = c.value();
}
void fillSample(const Gauge& g, MetricSample& s) {
  s.value = g.value();
}
// Histograms leave value at 0 and carry their data in the snapshot instead.
void fillSample(const Histogram& h, MetricSample& s) {
  s.histogram = h.snapshot();
}

// A family of exactly one series without labels.
template <typename Metric>
class SingleCollector : public Collector {
 public:
  SingleCollector(std::string name, std::string help, MetricType type,
                  std::unique_ptr<Metric> metric)
      : name_(std::move(name)), help_(std::move(help)), type_(type), metric_(std::move(metric)) {}

  // The reference stays valid while the collector is held, since the collector owns the metric
  // through a unique_ptr.
  Metric& metric() { return *metric_; }
  std::vector<std::string> familyNames() const override { return {name_}; }
  // Each call builds a fresh family with exactly one unlabeled sample, read from the live metric
  // at that moment.
  void collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f{name_, help_, type_, {}};
    MetricSample s;
    fillSample(*metric_, s);
    f.samples.push_back(std::move(s));
    out.push_back(std::move(f));
  }

 private:
  std::string name_;
  std::string help_;
  MetricType type_;
  std::unique_ptr<Metric> metric_;
};

// A one-series gauge whose value the stored function computes at every collect. This class takes
// no lock, so the function runs on whatever thread is gathering.
class GaugeFuncCollector : public Collector {
 public:
  GaugeFuncCollector(std::string name, std::string help, std::function<double()> value)
      : name_(std::move(name)), help_(std::move(help)), value_(std::move(value)) {}

  std::vector<std::string> familyNames() const override { return {name_}; }
  void collect(std::vector<MetricFamily>& out) const override {
    MetricSample s;
    // The callback runs on the gathering thread, outside the registry lock.
    s.value = value_();
    out.push_back(MetricFamily{name_, help_, MetricType::gauge, {std::move(s)}});
  }

 private:
  std::string name_;
  std::string help_;
  std::function<double()> value_;
};

// Orders series by label values, taken in label-name order once gather has sorted each sample's
// labels. For example {code="200"} sorts before {code="503"}. Values compare as text, so "1000"
// sorts before "200".
bool sampleLess(const MetricSample& a, const MetricSample& b) {
  // Series of one family carry the same label names; fewer labels first keeps
  // the order stable for a collector that breaks that rule.
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  // Equal label sets give false, as a strict weak order needs.
  return false;
}

}  // namespace

// A thread gets a stripe number on its first call and keeps it. Threads are numbered in order of
// first use and wrapped modulo kStripes, so several threads may share a stripe; that only adds
// contention.
std::size_t detail::stripeOfThisThread() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

void Counter::add(double v) {
  // The negated test also rejects NaN, which a plain v < 0 would let through.
  if (!(v >= 0)) throw std::invalid_argument("counter cannot decrease in value");
  // 2^64 is the first whole double that no longer fits the integer part.
  if (v < 18446744073709551616.0 && v == std::floor(v)) {
    whole_[detail::stripeOfThisThread()].value.fetch_add(static_cast<std::uint64_t>(v),
                                                         std::memory_order_relaxed);
    return;
  }
  // Fractional or very large increments add up in one shared atomic double.
  fraction_.fetch_add(v, std::memory_order_relaxed);
}

// The stripes are added up with relaxed loads, so a read that runs alongside updates is not a
// single point-in-time value.
double Counter::value() const noexcept {
  std::uint64_t whole = 0;
  for (const Stripe& stripe : whole_) whole += stripe.value.load(std::memory_order_relaxed);
  return static_cast<double>(whole) + fraction_.load(std::memory_order_relaxed);
}

// Seconds since the system clock's epoch, as a fractional double.
void Gauge::setToCurrentTime() noexcept {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  set(std::chrono::duration<double>(now).count());
}

// Each stripe gets enough lines for the finite buckets plus the +Inf bucket. (size + k) / k equals
// ceil((size + 1) / k): for example 11 bounds with 4 counts per line give 15 / 4 = 3 lines, which
// hold 12 buckets.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> upperBounds)
    : upperBounds_(std::move(upperBounds)),
      linesPerStripe_((upperBounds_->size() + kCountsPerLine) / kCountsPerLine),
      lines_(std::make_unique<Line[]>(detail::kStripes * linesPerStripe_)) {}

std::atomic<std::uint64_t>& Histogram::count(std::size_t stripe,
                                             std::size_t bucket) const noexcept {
  // Bucket b of stripe s sits in line s * linesPerStripe_ + b / kCountsPerLine, at slot b %
  // kCountsPerLine, so stripes never share a line.
  return lines_[stripe * linesPerStripe_ + bucket / kCountsPerLine].counts[bucket % kCountsPerLine];
}

void Histogram::observe(double v) noexcept {
  const std::vector<double>& b = *upperBounds_;
  // The first bucket whose bound is >= v; NaN fits no finite bucket.
  std::size_t i = b.size();
  if (!std::isnan(v)) {
    // lower_bound finds the first bound >= v, so a value equal to a bound lands in that bucket.
    // With bounds {0.1, 1}, 0.1 goes to index 0, 0.5 to index 1 and 5 to index 2, the +Inf bucket.
    i = static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  }
  const std::size_t stripe = detail::stripeOfThisThread();
  count(stripe, i).fetch_add(1, std::memory_order_relaxed);
  // The sum is striped too. Count and sum are separate atomics, so a snapshot taken in between can
  // see one update without the other.
  sums_[stripe].value.fetch_add(v, std::memory_order_relaxed);
}

// Counts are stored per bucket, not cumulatively. The snapshot adds up each bucket across stripes
// and then accumulates: per-bucket counts {2, 3} with 1 in +Inf give cumulative counts {2, 5} and
// count 6.
HistogramSnapshot Histogram::snapshot() const {
  HistogramSnapshot s;
  s.upperBounds = *upperBounds_;
  s.cumulativeCounts.reserve(s.upperBounds.size());
  auto bucketCount = [this](std::size_t bucket) {
    std::uint64_t n = 0;
    for (std::size_t stripe = 0; stripe < detail::kStripes; ++stripe) {
      n += count(stripe, bucket).load(std::memory_order_relaxed);
    }
    return n;
  };
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < s.upperBounds.size(); ++i) {
    total += bucketCount(i);
    s.cumulativeCounts.push_back(total);
  }
  // The +Inf bucket adds only to count, because the snapshot leaves that bucket implicit.
  total += bucketCount(s.upperBounds.size());
  s.count = total;
  s.sum = 0;
  for (const Sum& sum : sums_) s.sum += sum.value.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> defaultBuckets() {
  return {kDefaultBuckets.begin(), kDefaultBuckets.end()};
}

// Empty input gives the default buckets, and a trailing +Inf is dropped because that bucket is
// implicit. What remains must be strictly increasing and free of NaN: {1, 2, +Inf} becomes {1, 2},
// and {1, 1} throws.
std::vector<double> histogramBuckets(std::vector<double> bounds) {
  if (bounds.empty()) return defaultBuckets();
  if (std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // The negated comparison also rejects equal neighbours.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      throw std::invalid_argument("histogram buckets must be in increasing order");
    }
  }
  return bounds;
}

template <typename Metric>
MetricVec<Metric>::MetricVec(std::string name, std::string help, MetricType type,
                             std::vector<std::string> labelNames,
                             std::function<std::unique_ptr<Metric>()> make)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      labelNames_(std::move(labelNames)),
      make_(std::move(make)) {}

template <typename Metric>
Metric& MetricVec<Metric>::withLabelValues(std::span<const std::string_view> values) {
  // Values bind to labelNames_ by position, so the count must match exactly. For example the
  // requests vector given only {"200"} throws.
  if (values.size() != labelNames_.size()) {
    throw std::invalid_argument("inconsistent label cardinality for \"" + name_ + "\": expected " +
                                std::to_string(labelNames_.size()) + " label values but got " +
                                std::to_string(values.size()));
  }
  {
    // Fast path: a series that already exists is found under a shared lock, so lookups of known
    // series don't block each other.
    std::shared_lock lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return *it->second;
  }
  // The second find, under the exclusive lock, keeps make_ from running for a series another
  // thread created between the two locks.
  std::unique_lock lock(mu_);
  auto it = children_.find(values);
  if (it == children_.end()) {
    // The key copies the views into owned strings. The metric lives behind a unique_ptr, so the
    // returned reference outlasts later insertions.
    it = children_.emplace(std::vector<std::string>(values.begin(), values.end()), make_()).first;
  }
  return *it->second;
}

template <typename Metric>
void MetricVec<Metric>::collect(std::vector<MetricFamily>& out) const {
  MetricFamily f{name_, help_, type_, {}};
  {
    // The shared lock stops series from being added during the loop. A vector with no series yet
    // gives an empty family, which gather then drops.
    std::shared_lock lock(mu_);
    f.samples.reserve(children_.size());
    for (const auto& [values, metric] : children_) {
      MetricSample s;
      s.labels.reserve(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        s.labels.push_back(LabelPair{labelNames_[i], values[i]});
      }
      fillSample(*metric, s);
      f.samples.push_back(std::move(s));
    }
  }
  out.push_back(std::move(f));
}

// These explicit instantiations make this file's member definitions exist for the three metric
// kinds.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

// A typed reference is taken before the shared_ptr moves into the registry, which then holds the
// collector. If registration throws, the collector is freed and no reference escapes.
template <typename C>
C& MetricsRegistry::add(std::shared_ptr<C> collector) {
  C& ref = *collector;
  registerCollector(std::move(collector));
  return ref;
}

Counter& MetricsRegistry::newCounter(std::string name, std::string help) {
  auto c = std::make_shared<SingleCollector<Counter>>(
      std::move(name), std::move(help), MetricType::counter, std::make_unique<Counter>());
  return add(std::move(c)).metric();
}

Gauge& MetricsRegistry::newGauge(std::string name, std::string help) {
  auto c = std::make_shared<SingleCollector<Gauge>>(std::move(name), std::move(help),
                                                    MetricType::gauge, std::make_unique<Gauge>());
  return add(std::move(c)).metric();
}

void MetricsRegistry::newGaugeFunc(std::string name, std::string help,
                                   std::function<double()> value) {
  // An empty callback is rejected here, at registration, rather than failing at scrape time.
  if (!value) throw std::invalid_argument("gauge function for \"" + name + "\" is empty");
  add(std::make_shared<GaugeFuncCollector>(std::move(name), std::move(help), std::move(value)));
}

Histogram& MetricsRegistry::newHistogram(std::string name, std::string help,
                                         std::vector<double> buckets) {
  // Bucket bounds are normalized and checked before the collector is built, so bad bounds throw
  // before anything is registered.
  auto bounds = std::make_shared<const std::vector<double>>(histogramBuckets(std::move(buckets)));
  auto c = std::make_shared<SingleCollector<Histogram>>(
      std::move(name), std::move(help), MetricType::histogram, std::make_unique<Histogram>(bounds));
  return add(std::move(c)).metric();
}

CounterVec& MetricsRegistry::newCounterVec(std::string name, std::string help,
                                           std::vector<std::string> labelNames) {
  // Label names are checked before construction; the family name is checked later, in
  // registerCollector.
  checkLabelNames(labelNames, MetricType::counter);
  return add(std::make_shared<CounterVec>(std::move(name), std::move(help), MetricType::counter,
                                          std::move(labelNames),
                                          [] { return std::make_unique<Counter>(); }));
}

GaugeVec& MetricsRegistry::newGaugeVec(std::string name, std::string help,
                                       std::vector<std::string> labelNames) {
  checkLabelNames(labelNames, MetricType::gauge);
  return add(std::make_shared<GaugeVec>(std::move(name), std::move(help), MetricType::gauge,
                                        std::move(labelNames),
                                        [] { return std::make_unique<Gauge>(); }));
}

HistogramVec& MetricsRegistry::newHistogramVec(std::string name, std::string help,
                                               std::vector<std::string> labelNames,
                                               std::vector<double> buckets) {
  checkLabelNames(labelNames, MetricType::histogram);
  // One bounds vector is shared by every histogram the vector creates.
  auto bounds = std::make_shared<const std::vector<double>>(histogramBuckets(std::move(buckets)));
  return add(std::make_shared<HistogramVec>(
      std::move(name), std::move(help), MetricType::histogram, std::move(labelNames),
      [bounds] { return std::make_unique<Histogram>(bounds); }));
}

// Names are checked before the lock is taken. Under the exclusive lock each is then checked
// against earlier registrations and against repeats within this collector, and nothing is inserted
// unless all of them pass.
void MetricsRegistry::registerCollector(std::shared_ptr<const Collector> collector) {
  if (!collector) throw std::invalid_argument("metrics collector is null");
  const std::vector<std::string> names = collector->familyNames();
  std::set<std::string_view> fresh;
  for (const std::string& n : names) checkMetricName(n);
  std::unique_lock lock(mu_);
  for (const std::string& n : names) {
    if (names_.contains(n) || !fresh.insert(n).second) {
      throw std::logic_error("duplicate metrics collector registration attempted: \"" + n + "\"");
    }
  }
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(collector));
}

std::vector<MetricFamily> MetricsRegistry::gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    // Copying the shared pointers keeps every collector alive through collection, even if
    // registration runs at the same time.
    collectors = collectors_;
  }
  // Collect outside the registry lock: gauge functions take locks of their
  // own, and registration must never wait for them.
  std::vector<MetricFamily> families;
  for (const auto& c : collectors) c->collect(families);

  // Families with no series, such as a vector never used, are left out.
  std::erase_if(families, [](const MetricFamily& f) { return f.samples.empty(); });
  for (MetricFamily& f : families) {
    for (MetricSample& s : f.samples) {
      // Labels are sorted by name so sampleLess compares values in the same order for every
      // series.
      std::sort(s.labels.begin(), s.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    }
    std::sort(f.samples.begin(), f.samples.end(), sampleLess);
  }
  // Families are ordered by name, so the output order does not depend on registration order.
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return families;
}

}  // namespace tessaline
