// One log record with four text attributes, written through the logger with
// redaction against a filled registry, next to the same record with
// redaction off. Output goes to a sink that drops it.
#include <benchmark/benchmark.h>

#include <random>

#include "ops/logging.hpp"

namespace tessaline {
namespace {

class DiscardSink : public OutputSink {
 public:
  Status write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

std::string randomValue(std::mt19937& rng, std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string s(length, 'x');
  for (char& c : s) c = kAlphabet[pick(rng)];
  return s;
}

// 16 tokens (JWT-like, sharing their header as real ones do) and 20 secrets.
SecretRegistry& filledRegistry() {
  static SecretRegistry registry;
  static const bool filled = [] {
    std::mt19937 rng(42);
    for (int i = 0; i < 16; ++i) {
      registry.registerToken("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9." + randomValue(rng, 120) + "." +
                             randomValue(rng, 43));
    }
    for (int i = 0; i < 20; ++i) registry.registerSecret(randomValue(rng, 24));
    return true;
  }();
  (void)filled;
  return registry;
}

void logRecord(benchmark::State& state, LogFormat format, bool redaction) {
  LoggerOptions options;
  options.format = format;
  options.registry = redaction ? &filledRegistry() : nullptr;
  Logger logger(std::move(options), std::make_shared<DiscardSink>());
  for (auto _ : state) {
    logger.info("Relayed request", {{"method", "GET"},
                                    {"path", "/api/v1/orders/12345/items"},
                                    {"upstream", "https://api.internal.example/v1/orders"},
                                    {"remote_addr", "192.0.2.10:53211"}});
  }
}

void BM_TextRecordRedacted(benchmark::State& s) {
  logRecord(s, LogFormat::Text, true);
}
void BM_TextRecordUnredacted(benchmark::State& s) {
  logRecord(s, LogFormat::Text, false);
}
void BM_JsonRecordRedacted(benchmark::State& s) {
  logRecord(s, LogFormat::Json, true);
}
void BM_JsonRecordUnredacted(benchmark::State& s) {
  logRecord(s, LogFormat::Json, false);
}

BENCHMARK(BM_TextRecordRedacted);
BENCHMARK(BM_TextRecordUnredacted);
BENCHMARK(BM_JsonRecordRedacted);
BENCHMARK(BM_JsonRecordUnredacted);

}  // namespace
}  // namespace tessaline

BENCHMARK_MAIN();
