#include "startup/relay_process.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/event_loop.hpp"
#include "base/saturating_time.hpp"
#include "base/stop_signal.hpp"
#include "client/http_client.hpp"
#include "config/config_load.hpp"
#include "ops/cert_reloader.hpp"
#include "ops/health.hpp"
#include "ops/logging.hpp"
#include "ops/metrics.hpp"
#include "ops/platform_file.hpp"
#include "ops/tls_files.hpp"
#include "redact/redaction.hpp"
#include "redact/secret_registry.hpp"
#include "relay/header_budget.hpp"
#include "relay/relay_handler.hpp"
#include "relay/relay_plan.hpp"
#include "relay/relay_transports.hpp"
#include "secrets/env_secrets.hpp"
#include "secrets/secret_backends.hpp"
#include "secrets/secret_preparation.hpp"
#include "secrets/secret_refresher.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"
#include "startup/check_config.hpp"
#include "startup/cli.hpp"
#include "startup/config_parse.hpp"
#include "startup/config_warnings.hpp"
#include "startup/leak_check.hpp"
#include "startup/operational_endpoints.hpp"
#include "startup/validate.hpp"
#include "token/jwt_assertion.hpp"
#include "token/token_exchange.hpp"
#include "token/token_refresher.hpp"
#include "token/token_store.hpp"

namespace tessaline {

namespace asio = boost::asio;

namespace {

// Failures of the two server tasks and the stop signal, as the main task
// waits for them. Each server task reports at most one failure.
class MainEvents {
 public:
  void serverFailed(Error err) {
    std::lock_guard lock(mu_);
    if (failures_.size() < 2) failures_.push_back(std::move(err));
    cv_.notify_all();
  }
  void signalled() {
    std::lock_guard lock(mu_);
    signalled_ = true;
    cv_.notify_all();
  }
  // Blocks until a signal (nullopt) or a server failure (the error).
  std::optional<Error> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signalled_ || !failures_.empty(); });
    if (!failures_.empty()) return failures_.front();
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  std::deque<Error> failures_;
};

net::ServerOptions serverOptions(const Config& config, int64_t port, const ProcessLogger& plog) {
  net::ServerOptions o;
  o.address = fmt::format("{}:{}", config.Host, port);
  o.readHeaderTimeout = std::chrono::seconds(config.Server.ReadHeaderTimeout);
  o.readTimeout = std::chrono::seconds(config.Server.ReadTimeout);
  o.writeTimeout = std::chrono::seconds(config.Server.WriteTimeout);
  o.idleTimeout = std::chrono::seconds(config.Server.IdleTimeout);
  o.maxHeaderBytes = static_cast<std::size_t>(config.Server.MaxHeaderBytes);
  o.errorLog = [&plog](std::string_view line) { plog.logPlainLine(line); };
  o.failureLog = [&plog](std::string_view remoteAddr, std::string_view what) {
    plog.current().error("Connection ended by an unexpected failure",
                         {{"remote_addr", remoteAddr}, {"error", what}});
  };
  return o;
}

// Help, version, check-config and a bad command line end the process here:
// the exit status, or nothing when the relay is to run.
std::optional<int> commandLineEnd(const Result<CliOptions>& options) {
  if (!options) {
    fmt::print(stderr, "{}\n\n{}\n", options.error().message(), usageText());
    return 2;
  }
  if (options->showHelp) {
    fmt::print(stdout, "{}\n", usageText());
    return 0;
  }
  if (options->showVersion) {
    fmt::print(stdout, "Tessaline version {}\n", kVersion);
    return 0;
  }
  if (options->checkConfig) return checkConfig(*options, stdout, stderr);
  return std::nullopt;
}

// The admin server answers health and metrics from early in start-up on.
std::unique_ptr<net::Server> startAdminServer(net::EventLoop& loop, const Config& config,
                                              OperationalState& operational,
                                              const ProcessLogger& plog, MainEvents& events) {
  Logger log = plog.current();
  auto router = std::make_shared<net::Router>();
  if (auto ok = registerOperationalEndpoints(*router, config, operational); !ok) {
    logFatal(log, "Server failed", ok.error());
  }
  auto server = std::make_unique<net::Server>(loop, serverOptions(config, config.AdminPort, plog),
                                              net::Router::handler(router));
  log.info("Admin server listening",
           {{"addr", fmt::format("{}:{}", config.Host, config.AdminPort)}});
  server->start([&events](Status end) {
    if (!end && !is(end.error(), net::errServerClosed)) {
      events.serverFailed(wrap("admin server", end.error()));
    }
  });
  return server;
}

// Proxies from the environment; the trusted roots with ca_file's added.
net::TransportSettings outboundSettings(const Config& config, const Logger& log) {
  net::TransportSettings transport;
  transport.proxies = net::ProxySelector(net::ProxyEnvironment::fromProcess());
  if (!config.CAFile.empty()) {
    auto ca = loadCAFile(config.CAFile);
    if (!ca) logFatal(log, "Failed to load ca_file", ca.error());
    transport.trustedRoots = std::make_shared<const std::string>(net::trustedRootsWith(*ca));
  }
  return transport;
}

// TLS on the relay port: the certificate, reloaded when its files change,
// and its expiry as a metric.
std::optional<ServerTLS> relayTLS(const Config& config, const Logger& log,
                                  net::ServerOptions& options, Metrics& metrics) {
  if (config.TLS.CertFile.empty()) return std::nullopt;
  auto minVersion = minTLSVersion(config.TLS);
  if (!minVersion) logFatal(log, "Failed to set up TLS", minVersion.error());
  CertReloader::Hooks hooks{
      [log](const CertificateLoaded& c) {
        log.info("TLS certificate loaded", {{"cert_file", c.certFile},
                                            {"subject", c.subject},
                                            {"not_after", formatRFC3339UTC(c.notAfter)}});
      },
      [log](const Error& err) {
        log.warn("Could not reload the TLS certificate; keeping the current one", {{"error", err}});
      }};
  auto made = serverTLSConfig(config.TLS.CertFile, config.TLS.KeyFile, *minVersion, hooks);
  if (!made) logFatal(log, "Failed to set up TLS", made.error());
  SSL_CTX_up_ref(made->context.get());
  auto sslContext = std::make_shared<asio::ssl::context>(made->context.get());
  options.tlsContext = [sslContext] { return sslContext; };
  std::shared_ptr<CertReloader> holder = made->holder;
  metrics.registerCertificateMetric([holder] {
    return static_cast<double>(std::chrono::system_clock::to_time_t(holder->notAfter()));
  });
  return std::move(*made);
}

// The graceful stop: the shutdown delay, then the drain bounded by the
// shutdown time-out.
void drain(const Config& config, const Logger& log, net::Server& relayServer,
           net::Server* adminServer) {
  if (config.Server.ShutdownDelay > 0) {
    log.info("Shutdown signal received, waiting before draining",
             {{"shutdown_delay_seconds", config.Server.ShutdownDelay}});
    std::this_thread::sleep_for(saturatingSeconds(config.Server.ShutdownDelay));
  }
  log.info("Draining in-flight requests",
           {{"shutdown_timeout_seconds", config.Server.ShutdownTimeout}});
  const auto deadline = saturatingDeadline<std::chrono::steady_clock>(
      std::chrono::steady_clock::now(), saturatingSeconds(config.Server.ShutdownTimeout));
  if (auto ok = relayServer.shutdown(deadline); !ok) {
    log.warn("Graceful shutdown incomplete", {{"error", ok.error()}});
  }
  if (adminServer != nullptr) (void)adminServer->shutdown(deadline);
  log.info("Server stopped");
}

}  // namespace

int runRelayProcess(const std::vector<std::string>& args) {
  // Until the configured logger exists, log lines go to standard error in
  // the plain form, redacted.
  SecretRegistry registry;
  ProcessLogger plog(Logger::plain(registry));

  auto options = parseArgs(args, stderr);
  if (auto ended = commandLineEnd(options)) return *ended;

  // Load the configuration and install the logger.
  auto configBytes = readConfigFile(options->configFile);
  if (!configBytes) logFatal(plog.current(), "Failed to load config", configBytes.error());
  auto loaded = parseConfig(*configBytes, [&](Config& c) { options->apply(c); });
  if (!loaded) logFatal(plog.current(), "Failed to load config", loaded.error());
  std::shared_ptr<Config> first = *loaded;
  plog.install(initLogging(*first, registry));
  Logger log = plog.current();

  log.info("Starting Tessaline", {{"version", kVersion}, {"log_level", first->LogLevel}});
  for (const std::string& warning : configWarnings(*first)) log.warn(warning);

  // The admin server answers health and metrics during the rest of start-up.
  MainEvents events;
  Lifecycle lifecycle;
  net::EventLoop loop;
  loop.start();
  MetricsRegistry metricsRegistry;
  Metrics metrics(metricsRegistry, kVersion);
  // The token store exists before any server answers readiness; its renewals
  // go through the exchange, which is made (with the outbound client) only
  // when a token is to be obtained.
  std::optional<net::HttpClient> outbound;
  std::optional<TokenExchange> exchange;
  TokenStore store(
      loop.context().get_executor(),
      [&exchange](ConfigPtr c) { return exchange->renewToken(std::move(c)); }, log);
  OperationalState operational{lifecycle, [&store] { return store.status(); }, metricsRegistry};
  std::unique_ptr<net::Server> adminServer;
  if (first->AdminPort != 0)
    adminServer = startAdminServer(loop, *first, operational, plog, events);

  // Secrets, then the outbound trust store.
  const SecretPreparation secretPreparation{
      {secretManagerFactory(processBackendSettings(loop.context())), processEnvVar},
      registry,
      log,
      validateLoginConfig,
      attachRelayPlan};
  if (auto ok = asio::co_spawn(loop.context(), prepareSecrets(*first, secretPreparation),
                               asio::use_future)
                    .get();
      !ok) {
    logFatal(log, "Failed to prepare the configuration", ok.error());
  }
  net::TransportSettings transport = outboundSettings(*first, log);

  if (!first->SecretsManagers.empty()) metrics.registerSecretsMetric();
  CurrentConfig currentConfig{first};
  auto loadConfig = [&currentConfig] { return currentConfig.load(); };

  // One outbound transport for the token endpoint and the relayed requests.
  outbound.emplace(loop.context(), std::move(transport));
  RelayTransports relayTransports(loop.context(), *outbound);

  // The first token, unless a fixed one is configured.
  const bool fixedToken = !first->Relay.FixedToken.empty();
  if (!fixedToken) {
    exchange.emplace(TokenExchange::Dependencies{
        *outbound, metrics, log, [&registry](std::string_view t) { registry.registerToken(t); },
        [&store] { return store.currentToken(); }});
    metrics.registerTokenExpiryMetric([&store] { return store.expiresInSeconds(); });
    log.info("Obtaining the initial access token");
    auto token =
        asio::co_spawn(loop.context(), store.getValidToken(loadConfig()), asio::use_future).get();
    if (!token) logFatal(log, "Failed to get initial valid token", token.error());
    log.info("Initial access token obtained");
  }

  // The relay server.
  auto relayRouter = std::make_shared<net::Router>();
  if (first->AdminPort == 0) {
    if (auto ok = registerOperationalEndpoints(*relayRouter, *first, operational); !ok) {
      logFatal(log, "Server failed", ok.error());
    }
  }
  HeaderBudget headerBudget(static_cast<std::uint64_t>(first->Server.MaxHeaderBytesInFlight));
  const RelayContext relayContext{fixedToken ? nullptr : &store, relayTransports, metrics, log,
                                  &headerBudget};
  if (auto ok = relayRouter->handle("/",
                                    [&relayContext, &currentConfig](net::Exchange& ex) {
                                      return relayHandler(ex, currentConfig.load(), relayContext);
                                    });
      !ok) {
    logFatal(log, "Server failed", ok.error());
  }
  net::ServerOptions relayOptions = serverOptions(*first, first->Port, plog);
  std::optional<ServerTLS> tls = relayTLS(*first, log, relayOptions, metrics);
  net::Server relayServer(loop, std::move(relayOptions), net::Router::handler(relayRouter));

  // Signals: the first starts the graceful stop; the subscription then
  // ends, so that a second one ends the process at once.
  StopSignal stop;
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    boost::system::error_code ignored;
    signals.clear(ignored);
    stop.stop();
    events.signalled();
  });

  // Serve, and start the background tasks.
  log.info("Relay server listening", {{"addr", fmt::format("{}:{}", first->Host, first->Port)},
                                      {"relay_mode", first->Relay.Mode},
                                      {"tls", !first->TLS.CertFile.empty()}});
  relayServer.start([&events](Status end) {
    if (!end && !is(end.error(), net::errServerClosed)) events.serverFailed(end.error());
  });
  if (!fixedToken && first->Token.BackgroundRefresh.value_or(true)) {
    asio::co_spawn(loop.context(), runTokenRefresher(store, loadConfig, stop, log), asio::detached);
  }
  if (first->SecretsRefreshInterval > 0) {
    log.info("Secrets will be re-fetched periodically",
             {{"interval_seconds", first->SecretsRefreshInterval}});
    auto rebuild = configRebuilder(
        *configBytes,
        [&options](std::string_view bytes) {
          return parseConfig(bytes, [&options](Config& c) { options->apply(c); });
        },
        secretPreparation);
    asio::co_spawn(loop.context(),
                   runSecretRefresher(stop, saturatingSeconds(first->SecretsRefreshInterval),
                                      std::move(rebuild), currentConfig, metrics, log),
                   asio::detached);
  }

  // Ready; then wait for a signal or a server failure.
  lifecycle.ready = true;
  if (auto failure = events.wait()) logFatal(log, "Server failed", *failure);

  // The graceful stop.
  lifecycle.draining = true;
  drain(*first, log, relayServer, adminServer.get());
  (void)log.flush();
  // Background tasks are not waited for: the process ends here. A sanitizer
  // build checks for leaked memory first (what is still in use is reachable
  // and passes).
  std::fflush(stdout);
  checkLeaksNow();
  std::_Exit(0);
}

}  // namespace tessaline
