/*
 * Builds the program's fixed metric families on a shared registry and turns request, token,
 * secret-refresh and certificate events into counter, histogram and gauge updates. The constructor
 * registers the process and runtime collectors first and then the families in member order, and it
 * sets the build-info series. Request observations reuse a per-thread cached pair of series, so a
 * repeated status and host skips the label lookups. Optional gauges are added later by the
 * register calls. The secret-refresh observer touches the last-refresh gauge only after
 * registerSecretsMetric has published it through an atomic pointer.
 */
#include "ops/metrics.hpp"

#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "ops/stats_collectors.hpp"

namespace tessaline {
namespace {

// Every family of the program carries this prefix.
std::string named(std::string_view name) {
  // Example: "requests_total" becomes "tessaline_requests_total".
  return "tessaline_" + std::string(name);
}

// The standard collectors come first in the registry.
MetricsRegistry& withStandardCollectors(MetricsRegistry& registry) {
  // Returns the registry so the constructor can run this while binding its first member, which
  // puts these collectors ahead of every family created after it.
  registry.registerCollector(std::make_shared<ProcessCollector>());
  registry.registerCollector(std::make_shared<RuntimeCollector>());
  return registry;
}

}  // namespace

// The text is chosen by compiler macro. Clang's version text is trimmed of surrounding spaces,
// gcc's __VERSION__ and MSVC's full version number get a name prefix, and any other compiler gives
// "unknown".
std::string toolchainVersion() {
#if defined(__clang__)
  return std::string(trimSpace("clang " __clang_version__));
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#elif defined(_MSC_VER)
  return "msvc " + std::to_string(_MSC_FULL_VER);
#else
  return "unknown";
#endif
}

// Members bind in declaration order, so registry is set and the standard collectors are registered
// before any family is created. Constructing a second Metrics on the same registry throws, because
// every family name would be registered twice.
Metrics::Metrics(MetricsRegistry& r, std::string_view version)
    : registry(withStandardCollectors(r)),
      requests(registry.newCounterVec(
          named("requests_total"),
          "Relayed requests by response status code and upstream host. upstream_host is empty "
          "when the request was rejected before an upstream was chosen.",
          {"code", "upstream_host"})),
      requestDuration(registry.newHistogramVec(
          named("request_duration_seconds"),
          "Time to handle a relayed request, including waiting for a token and the upstream call.",
          {"upstream_host"})),
      inboundAuthFailures(
          registry.newCounter(named("inbound_auth_failures_total"),
                              "Requests rejected because the API key was missing or wrong.")),
      tokenRenewals(registry.newCounterVec(named("token_renewals_total"),
                                           "Requests to the token endpoint by type (login or "
                                           "refresh) and result (success or failure).",
                                           {"type", "result"})),
      idpRequestDuration(registry.newHistogramVec(
          named("idp_request_duration_seconds"),
          "Time taken by token endpoint requests, by type (login or refresh).", {"type"})),
      secretRefreshes(registry.newCounterVec(
          named("secret_refreshes_total"),
          "Periodic re-fetches of the secret placeholders (secrets_refresh_interval) by result "
          "(success or failure).",
          {"result"})),
      buildInfo(registry.newGaugeVec(named("build_info"),
                                     "A metric with a constant '1' value labeled by version and "
                                     "toolchain_version from which tessaline was built.",
                                     {"version", "toolchain_version"})) {
  // This is the family's only series; without it the family would have no samples and gather would
  // drop it.
  buildInfo.withLabelValues(version, toolchainVersion()).set(1);
}

void Metrics::observeRequest(int status, std::string_view upstreamHost,
                             std::chrono::duration<double> elapsed) {
  // The series found last on this thread spare two label lookups (series are
  // never removed).
  const LastSeries* last = lastSeries_.find(
      [&](const LastSeries& l) { return l.status == status && l.host == upstreamHost; });
  // On a cache miss the status is rendered as decimal text for the code label, e.g. 503 becomes
  // "503". The cached entry keeps pointers to the series, which stay put because each lives behind
  // its own pointer in the vector.
  if (last == nullptr) {
    char code[16];
    const auto res = std::to_chars(code, code + sizeof code, status);
    const std::string_view codeText(code, static_cast<std::size_t>(res.ptr - code));
    last = &lastSeries_.keep(LastSeries{status, std::string(upstreamHost),
                                        &requests.withLabelValues(codeText, upstreamHost),
                                        &requestDuration.withLabelValues(upstreamHost)});
  }
  // Both updates use the cached pointers, so a hit takes no lock and does no map search.
  last->requests->inc();
  last->duration->observe(elapsed.count());
}

void Metrics::observeRenewal(std::string_view type, RenewalResult result) {
  // notSent returns before any label lookup, so no series is created for it.
  if (result == RenewalResult::notSent) return;
  // The type is lower-cased so "Login" and "login" share one series. The result label is only ever
  // "success" or "failure".
  tokenRenewals
      .withLabelValues(toLowerAscii(type), result == RenewalResult::success ? "success" : "failure")
      .inc();
}

void Metrics::observeIdPRequest(std::string_view type, std::chrono::duration<double> elapsed) {
  // The type is lower-cased here too, so it matches the renewal counter's type label.
  idpRequestDuration.withLabelValues(toLowerAscii(type)).observe(elapsed.count());
}

void Metrics::observeSecretRefresh(const Status& outcome) {
  // A failed Status counts as a failure and leaves the last-refresh gauge untouched, so the gauge
  // keeps the time of the last success.
  if (!outcome) {
    secretRefreshes.withLabelValues("failure").inc();
    return;
  }
  secretRefreshes.withLabelValues("success").inc();
  // The acquire load pairs with the release store in registerSecretsMetric, so a non-null pointer
  // means a fully built gauge. Before registration only the counter moves.
  if (Gauge* g = secretsLastRefresh_.load(std::memory_order_acquire)) g->setToCurrentTime();
}

void Metrics::registerSecretsMetric() {
  Gauge& g = registry.newGauge(named("secrets_last_refresh_timestamp_seconds"),
                               "Unix time when the secret placeholders were last resolved "
                               "successfully, at startup or by a re-fetch.");
  // The gauge is set before it is published, so it already holds the start-up resolution time when
  // the first refresh or scrape sees it.
  g.setToCurrentTime();
  secretsLastRefresh_.store(&g, std::memory_order_release);
}

// A second call throws from the registry, because the family name is already taken.
void Metrics::registerTokenExpiryMetric(std::function<double()> secondsUntilExpiry) {
  registry.newGaugeFunc(named("token_expires_in_seconds"),
                        "Seconds until the current access token expires (negative once expired, "
                        "0 before the first token). Includes the token.expiry_buffer safety "
                        "margin.",
                        std::move(secondsUntilExpiry));
}

// The callback runs on each gather, outside the registry lock; a second call throws as the name is
// taken.
void Metrics::registerCertificateMetric(std::function<double()> expiryUnixSeconds) {
  registry.newGaugeFunc(named("tls_certificate_expiry_timestamp_seconds"),
                        "Unix time when the relay port's TLS certificate expires.",
                        std::move(expiryUnixSeconds));
}

}  // namespace tessaline
