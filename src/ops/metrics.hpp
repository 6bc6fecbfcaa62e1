#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/per_thread_cache.hpp"
#include "ops/metrics_registry.hpp"

namespace tessaline {

// Outcome of one token endpoint exchange as the renewal counter sees it:
// `notSent` is a refresh that was never sent because none was possible, and
// is not counted.
enum class RenewalResult { success, failure, notSent };

// The version text of the tool chain the program was built with, e.g.
// "gcc 12.2.0"; the toolchain_version label of tessaline_build_info.
std::string toolchainVersion();

// The program's own metrics. Constructing it registers, in this order, the
// process and runtime collectors and the families that exist for the whole
// run, and sets tessaline_build_info to 1. The optional gauges are registered
// later through the register* calls, each at most once.
struct Metrics {
  Metrics(MetricsRegistry& registry, std::string_view version);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  MetricsRegistry& registry;
  CounterVec& requests;              // tessaline_requests_total{code, upstream_host}
  HistogramVec& requestDuration;     // tessaline_request_duration_seconds{upstream_host}
  Counter& inboundAuthFailures;      // tessaline_inbound_auth_failures_total
  CounterVec& tokenRenewals;         // tessaline_token_renewals_total{type, result}
  HistogramVec& idpRequestDuration;  // tessaline_idp_request_duration_seconds{type}
  CounterVec& secretRefreshes;       // tessaline_secret_refreshes_total{result}
  GaugeVec& buildInfo;               // tessaline_build_info{version, toolchain_version}

  // End of a relayed request: its final status, the upstream label (empty
  // when rejected before a target was chosen) and the time it took.
  void observeRequest(int status, std::string_view upstreamHost,
                      std::chrono::duration<double> elapsed);
  // One token endpoint exchange of type "login" or "refresh" (any case).
  void observeRenewal(std::string_view type, RenewalResult result);
  // Duration of one token endpoint exchange, whatever its outcome.
  void observeIdPRequest(std::string_view type, std::chrono::duration<double> elapsed);
  // One periodic re-fetch of the secret placeholders; on success the
  // last-refresh gauge, when registered, is set to now.
  void observeSecretRefresh(const Status& outcome);

  // tessaline_secrets_last_refresh_timestamp_seconds, set to now.
  void registerSecretsMetric();
  // tessaline_token_expires_in_seconds, computed by `secondsUntilExpiry` at
  // each scrape.
  void registerTokenExpiryMetric(std::function<double()> secondsUntilExpiry);
  // tessaline_tls_certificate_expiry_timestamp_seconds, computed by
  // `expiryUnixSeconds` at each scrape.
  void registerCertificateMetric(std::function<double()> expiryUnixSeconds);

 private:
  // The series a thread used last (observeRequest): a thread's requests nearly
  // all have the status and upstream of the one before.
  struct LastSeries {
    int status = 0;
    std::string host;
    Counter* requests = nullptr;
    Histogram* duration = nullptr;
  };
  PerThreadCache<LastSeries> lastSeries_;
  std::atomic<Gauge*> secretsLastRefresh_{nullptr};
};

}  // namespace tessaline
