#include "ops/metrics_registry.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ops/exposition_text.hpp"
#include "ops/metrics_handler.hpp"

namespace tessaline {
namespace {

TEST(MetricsExposition, SmallRegistryByteExact) {
  MetricsRegistry r;
  Counter& events = r.newCounter("app_events_total", "Events seen.\nSecond line: \\ \"kept\".");
  events.add(2);
  events.inc();
  r.newGauge("app_temperature_celsius", "Temperature.").set(-0.5);
  r.newGaugeFunc("app_big", "A large value.", [] { return 1e6; });
  r.newCounterVec("app_unused_total", "Never used, so left out.", {"x"});
  HistogramVec& latency =
      r.newHistogramVec("app_latency_seconds", "Latency.", {"path", "method"}, {0.1, 1, 2.5});
  latency.withLabelValues("/b", "POST").observe(1);
  Histogram& get = latency.withLabelValues("/a \"q\" \\ \n \xff", "GET");
  get.observe(0.25);
  get.observe(3);
  GaugeVec& info = r.newGaugeVec("app_info", "Info.", {"b", "a"});
  info.withLabelValues("1", "z").set(1);
  info.withLabelValues("2", "y").set(1e-7);

  const std::string expected =
      "# HELP app_big A large value.\n"
      "# TYPE app_big gauge\n"
      "app_big 1e+06\n"
      "# HELP app_events_total Events seen.\\nSecond line: \\\\ \"kept\".\n"
      "# TYPE app_events_total counter\n"
      "app_events_total 3\n"
      "# HELP app_info Info.\n"
      "# TYPE app_info gauge\n"
      "app_info{a=\"y\",b=\"2\"} 1e-07\n"
      "app_info{a=\"z\",b=\"1\"} 1\n"
      "# HELP app_latency_seconds Latency.\n"
      "# TYPE app_latency_seconds histogram\n"
      "app_latency_seconds_bucket{method=\"GET\",path=\"/a \\\"q\\\" \\\\ \\n "
      "\xEF\xBF\xBD\",le=\"0.1\"} 0\n"
      "app_latency_seconds_bucket{method=\"GET\",path=\"/a \\\"q\\\" \\\\ \\n "
      "\xEF\xBF\xBD\",le=\"1\"} 1\n"
      "app_latency_seconds_bucket{method=\"GET\",path=\"/a \\\"q\\\" \\\\ \\n "
      "\xEF\xBF\xBD\",le=\"2.5\"} 1\n"
      "app_latency_seconds_bucket{method=\"GET\",path=\"/a \\\"q\\\" \\\\ \\n "
      "\xEF\xBF\xBD\",le=\"+Inf\"} 2\n"
      "app_latency_seconds_sum{method=\"GET\",path=\"/a \\\"q\\\" \\\\ \\n \xEF\xBF\xBD\"} 3.25\n"
      "app_latency_seconds_count{method=\"GET\",path=\"/a \\\"q\\\" \\\\ \\n \xEF\xBF\xBD\"} 2\n"
      "app_latency_seconds_bucket{method=\"POST\",path=\"/b\",le=\"0.1\"} 0\n"
      "app_latency_seconds_bucket{method=\"POST\",path=\"/b\",le=\"1\"} 1\n"
      "app_latency_seconds_bucket{method=\"POST\",path=\"/b\",le=\"2.5\"} 1\n"
      "app_latency_seconds_bucket{method=\"POST\",path=\"/b\",le=\"+Inf\"} 1\n"
      "app_latency_seconds_sum{method=\"POST\",path=\"/b\"} 1\n"
      "app_latency_seconds_count{method=\"POST\",path=\"/b\"} 1\n"
      "# HELP app_temperature_celsius Temperature.\n"
      "# TYPE app_temperature_celsius gauge\n"
      "app_temperature_celsius -0.5\n";
  EXPECT_EQ(renderMetrics(r), expected);
  EXPECT_EQ(kMetricsContentType, "text/plain; version=0.0.4; charset=utf-8");
}

TEST(MetricsExposition, UnlabelledHistogramWithDefaultBuckets) {
  MetricsRegistry r;
  Histogram& h = r.newHistogram("op_seconds", "");
  h.observe(0.005);  // bounds are inclusive
  h.observe(7);
  h.observe(11);
  for (int i = 0; i < 1000000; ++i) h.observe(0.03);
  std::string text = renderMetrics(r);
  const std::string expectedTail =
      "op_seconds_bucket{le=\"0.01\"} 1\n"
      "op_seconds_bucket{le=\"0.025\"} 1\n"
      "op_seconds_bucket{le=\"0.05\"} 1.000001e+06\n";
  EXPECT_NE(text.find("# HELP op_seconds \n# TYPE op_seconds histogram\n"
                      "op_seconds_bucket{le=\"0.005\"} 1\n" +
                      expectedTail),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("op_seconds_bucket{le=\"5\"} 1.000001e+06\n"
                      "op_seconds_bucket{le=\"10\"} 1.000002e+06\n"
                      "op_seconds_bucket{le=\"+Inf\"} 1.000003e+06\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("op_seconds_count 1.000003e+06\n"), std::string::npos) << text;
}

TEST(MetricsExposition, SampleValues) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {2.5, "2.5"},
      {0.005, "0.005"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1.7e9, "1.7e+09"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSampleValue(c.v), c.text) << c.v;
}

TEST(MetricsRegistry, HistogramBucketsAndNaN) {
  MetricsRegistry r;
  Histogram& h = r.newHistogram("h", "h", {0.5, 1, std::numeric_limits<double>::infinity()});
  h.observe(0.5);
  h.observe(1.5);
  h.observe(std::nan(""));
  const HistogramSnapshot s = h.snapshot();
  EXPECT_EQ(s.upperBounds, (std::vector<double>{0.5, 1}));
  EXPECT_EQ(s.cumulativeCounts, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(s.count, 3u);
  EXPECT_TRUE(std::isnan(s.sum));

  EXPECT_EQ(histogramBuckets({}), defaultBuckets());
  EXPECT_THROW(histogramBuckets({1, 0.5}), std::invalid_argument);
  EXPECT_THROW(histogramBuckets({1, 1}), std::invalid_argument);
  EXPECT_THROW(histogramBuckets({std::nan(""), 1}), std::invalid_argument);
}

TEST(MetricsRegistry, CounterKeepsWholeAndFractionalParts) {
  Counter c;
  c.add(0.25);
  c.add(4);
  c.inc();
  EXPECT_EQ(c.value(), 5.25);
  EXPECT_THROW(c.add(-1), std::invalid_argument);
  EXPECT_THROW(c.add(std::nan("")), std::invalid_argument);
  EXPECT_EQ(c.value(), 5.25);
}

TEST(MetricsRegistry, MisuseIsRefusedAndLeavesTheRegistryIntact) {
  MetricsRegistry r;
  CounterVec& v = r.newCounterVec("jobs_total", "Jobs.", {"kind"});
  v.withLabelValues("a").inc();

  EXPECT_THROW(r.newCounter("jobs_total", "Again."), std::logic_error);
  EXPECT_THROW(r.newGaugeFunc("jobs_total", "Again.", [] { return 1.0; }), std::logic_error);
  for (const char* bad : {"", "1jobs", "jobs-total", "jobs total"}) {
    EXPECT_THROW(r.newGauge(bad, "Bad."), std::invalid_argument) << bad;
  }
  const std::vector<std::vector<std::string>> badLabels = {
      {"__reserved"}, {"a-b"}, {""}, {"a", "a"}, {"9a"}};
  for (const auto& labels : badLabels) {
    EXPECT_THROW(r.newCounterVec("other_total", "Other.", labels), std::invalid_argument);
  }
  EXPECT_THROW(r.newHistogramVec("lat_seconds", "Lat.", {"le"}), std::invalid_argument);
  EXPECT_THROW(v.withLabelValues("a", "b"), std::invalid_argument);
  EXPECT_THROW(v.withLabelValues(), std::invalid_argument);
  EXPECT_THROW(r.newGaugeFunc("fn", "Fn.", nullptr), std::invalid_argument);

  // None of the refused families exists; a valid new name still registers.
  EXPECT_EQ(renderMetrics(r),
            "# HELP jobs_total Jobs.\n# TYPE jobs_total counter\n"
            "jobs_total{kind=\"a\"} 1\n");
  r.newCounterVec("other_total", "Other.", {"a"}).withLabelValues("x").inc();
  EXPECT_EQ(r.gather().size(), 2u);
}

TEST(MetricsRegistry, CachedHandlesStayValidAsSeriesGrow) {
  MetricsRegistry r;
  CounterVec& v = r.newCounterVec("n_total", "N.", {"k"});
  Counter& first = v.withLabelValues("k0");
  for (int i = 1; i < 200; ++i) v.withLabelValues(std::to_string(i)).inc();
  first.inc();
  EXPECT_EQ(&v.withLabelValues(std::string("k0")), &first);
  EXPECT_EQ(first.value(), 1);
}

TEST(MetricsRegistry, ConcurrentUpdatesAndScrapesKeepExactTotals) {
  MetricsRegistry r;
  CounterVec& requests = r.newCounterVec("req_total", "Requests.", {"code", "host"});
  HistogramVec& durations = r.newHistogramVec("req_seconds", "Durations.", {"host"});
  Gauge& inFlight = r.newGauge("in_flight", "In flight.");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) EXPECT_FALSE(renderMetrics(r).empty());
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string own = "h" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        requests.withLabelValues("200", "shared").inc();
        requests.withLabelValues("500", own).inc();
        durations.withLabelValues(i % 2 ? "shared" : own).observe(0.5);
        inFlight.inc();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  scraper.join();

  EXPECT_EQ(requests.withLabelValues("200", "shared").value(), kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(requests.withLabelValues("500", "h" + std::to_string(t)).value(), kPerThread);
  }
  const HistogramSnapshot shared = durations.withLabelValues("shared").snapshot();
  EXPECT_EQ(shared.count, std::uint64_t{kThreads} * kPerThread / 2);
  EXPECT_EQ(shared.sum, 0.5 * kThreads * kPerThread / 2);
  EXPECT_EQ(inFlight.value(), kThreads * kPerThread);
}

}  // namespace
}  // namespace tessaline
