#include "ops/metrics.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ops/metrics_handler.hpp"
#include "unit/ci_skip.hpp"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The lines of the exposition that start with `prefix`.
std::string linesStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) out += line + "\n";
  }
  return out;
}

TEST(Metrics, StartupSetHasBuildInfoAndNoLabelledSeriesYet) {
  MetricsRegistry r;
  Metrics m(r, "2.2.1");
  const std::string text = renderMetrics(r);
  EXPECT_EQ(linesStartingWith(text, "tessaline_"), "tessaline_build_info{toolchain_version=\"" +
                                                       toolchainVersion() +
                                                       "\",version=\"2.2.1\"} 1\n"
                                                       "tessaline_inbound_auth_failures_total 0\n");
  EXPECT_NE(text.find("# HELP tessaline_build_info A metric with a constant '1' value labeled by "
                      "version and toolchain_version from which tessaline was built.\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_FALSE(toolchainVersion().empty());
  // Families exist from the start, so registering one again is refused.
  EXPECT_THROW(r.newCounter("tessaline_inbound_auth_failures_total", "x"), std::logic_error);
}

TEST(Metrics, RequestsRenewalsAndIdPDurations) {
  MetricsRegistry r;
  Metrics m(r, "2.2.1");
  m.inboundAuthFailures.inc();
  m.observeRequest(401, "", 2ms);
  m.observeRequest(200, "api.example.com", 300ms);
  m.observeRequest(200, "api.example.com", 20ms);
  m.observeRequest(499, "api.example.com", 7s);
  m.observeRenewal("Login", RenewalResult::failure);
  m.observeRenewal("login", RenewalResult::failure);
  m.observeRenewal("Login", RenewalResult::success);
  m.observeRenewal("refresh", RenewalResult::notSent);
  m.observeIdPRequest("Login", 40ms);
  const std::string text = renderMetrics(r);

  EXPECT_EQ(linesStartingWith(text, "tessaline_requests_total"),
            "tessaline_requests_total{code=\"200\",upstream_host=\"api.example.com\"} 2\n"
            "tessaline_requests_total{code=\"401\",upstream_host=\"\"} 1\n"
            "tessaline_requests_total{code=\"499\",upstream_host=\"api.example.com\"} 1\n");
  EXPECT_EQ(linesStartingWith(text, "tessaline_inbound_auth_failures_total"),
            "tessaline_inbound_auth_failures_total 1\n");
  EXPECT_EQ(linesStartingWith(text, "tessaline_token_renewals_total"),
            "tessaline_token_renewals_total{result=\"failure\",type=\"login\"} 2\n"
            "tessaline_token_renewals_total{result=\"success\",type=\"login\"} 1\n");
  EXPECT_NE(text.find("tessaline_request_duration_seconds_bucket{upstream_host=\"api.example.com\","
                      "le=\"0.025\"} 1\n"
                      "tessaline_request_duration_seconds_bucket{upstream_host=\"api.example.com\","
                      "le=\"0.05\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tessaline_request_duration_seconds_bucket{upstream_host=\"api.example.com\","
                      "le=\"10\"} 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("tessaline_request_duration_seconds_count{upstream_host=\"\"} 1\n"),
            std::string::npos);
  EXPECT_NE(
      text.find("tessaline_idp_request_duration_seconds_bucket{type=\"login\",le=\"0.05\"} 1\n"),
      std::string::npos);
}

// Requests are counted in the instance that saw them, also when instances
// come and go on one thread (a later one may take an earlier one's place).
TEST(Metrics, RequestsCountInTheirOwnInstance) {
  for (int round = 0; round < 3; ++round) {
    MetricsRegistry r;
    auto m = std::make_unique<Metrics>(r, "2.2.1");
    m->observeRequest(200, "a", 1ms);
    m->observeRequest(200, "a", 1ms);
    m->observeRequest(200, "b", 1ms);
    m->observeRequest(502, "b", 1ms);
    MetricsRegistry other;
    Metrics n(other, "2.2.1");
    n.observeRequest(200, "b", 1ms);
    m->observeRequest(200, "b", 1ms);
    m->observeRequest(200, "a", 1ms);  // as the next round begins
    EXPECT_EQ(linesStartingWith(renderMetrics(r), "tessaline_requests_total"),
              "tessaline_requests_total{code=\"200\",upstream_host=\"a\"} 3\n"
              "tessaline_requests_total{code=\"200\",upstream_host=\"b\"} 2\n"
              "tessaline_requests_total{code=\"502\",upstream_host=\"b\"} 1\n");
    EXPECT_EQ(linesStartingWith(renderMetrics(other), "tessaline_requests_total"),
              "tessaline_requests_total{code=\"200\",upstream_host=\"b\"} 1\n");
  }
}

TEST(Metrics, SecretRefreshes) {
  // Without secrets managers the timestamp gauge is never exposed.
  {
    MetricsRegistry r;
    Metrics m(r, "2.2.1");
    m.observeSecretRefresh({});
    const std::string text = renderMetrics(r);
    EXPECT_EQ(text.find("tessaline_secrets_last_refresh_timestamp_seconds"), std::string::npos);
    EXPECT_EQ(linesStartingWith(text, "tessaline_secret_refreshes_total"),
              "tessaline_secret_refreshes_total{result=\"success\"} 1\n");
  }
  MetricsRegistry r;
  Metrics m(r, "2.2.1");
  const double before = nowSeconds();
  m.registerSecretsMetric();
  const auto gaugeValue = [&] {
    for (const MetricFamily& f : r.gather()) {
      if (f.name == "tessaline_secrets_last_refresh_timestamp_seconds") return f.samples[0].value;
    }
    return -1.0;
  };
  const double atStart = gaugeValue();
  EXPECT_GE(atStart, before);
  EXPECT_LE(atStart, nowSeconds());

  m.observeSecretRefresh(fail("vault unreachable"));
  EXPECT_EQ(gaugeValue(), atStart);
  std::this_thread::sleep_for(2ms);
  m.observeSecretRefresh({});
  EXPECT_GT(gaugeValue(), atStart);
  EXPECT_EQ(linesStartingWith(renderMetrics(r), "tessaline_secret_refreshes_total"),
            "tessaline_secret_refreshes_total{result=\"failure\"} 1\n"
            "tessaline_secret_refreshes_total{result=\"success\"} 1\n");
  EXPECT_THROW(m.registerSecretsMetric(), std::logic_error);
}

TEST(Metrics, ScrapeTimeGauges) {
  MetricsRegistry r;
  Metrics m(r, "2.2.1");
  std::atomic<double> remaining{0};
  m.registerTokenExpiryMetric([&] { return remaining.load(); });
  m.registerCertificateMetric([] { return 1767225600.0; });
  EXPECT_EQ(linesStartingWith(renderMetrics(r), "tessaline_t"),
            "tessaline_tls_certificate_expiry_timestamp_seconds 1.7672256e+09\n"
            "tessaline_token_expires_in_seconds 0\n");
  remaining = -12.5;
  EXPECT_EQ(linesStartingWith(renderMetrics(r), "tessaline_token_expires_in_seconds"),
            "tessaline_token_expires_in_seconds -12.5\n");
}

std::optional<std::filesystem::path> findPromtool() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / "promtool";
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The whole exposition of the program, with every optional family and a
// series in each vector, passes the reference linter without a complaint.
TEST(Metrics, FullExpositionPassesPromtool) {
  const auto promtool = findPromtool();
  if (!promtool) {
    // scripts/install-test-deps.sh installs it.
    TESSALINE_SKIP_OUTSIDE_CI("promtool is not installed (Debian package prometheus)");
  }

  MetricsRegistry r;
  Metrics m(r, "2.2.1");
  m.registerSecretsMetric();
  m.registerTokenExpiryMetric([] { return 3540.0; });
  m.registerCertificateMetric([] { return 1767225600.0; });
  m.inboundAuthFailures.inc();
  m.observeRequest(200, "api.example.com", 12ms);
  m.observeRequest(401, "", 1ms);
  m.observeRenewal("login", RenewalResult::success);
  m.observeRenewal("refresh", RenewalResult::failure);
  m.observeIdPRequest("login", 80ms);
  m.observeSecretRefresh({});
  m.observeSecretRefresh(fail("denied"));

  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string stem = "tessaline-metrics-" +
                           std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                           std::to_string(nowSeconds());
  const std::filesystem::path input = dir / (stem + ".prom");
  const std::filesystem::path output = dir / (stem + ".out");
  {
    std::ofstream out(input, std::ios::binary);
    out << renderMetrics(r);
  }
  const std::string command = "'" + promtool->string() + "' check metrics < '" + input.string() +
                              "' > '" + output.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::stringstream report;
  report << in.rdbuf();
  std::filesystem::remove(input);
  std::filesystem::remove(output);
  EXPECT_EQ(status, 0) << report.str();
  EXPECT_EQ(report.str(), "") << report.str();
}

}  // namespace
}  // namespace tessaline
