#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/time_format.hpp"
#include "config/config.hpp"
#include "ops/logging.hpp"
#include "secrets/secret_preparation.hpp"

namespace tessaline {

class StopSignal;
struct Metrics;

// The record in force: readers take the whole record in one load and may keep
// using it after it has been replaced.
using CurrentConfig = std::atomic<ConfigPtr>;

// Rebuilds the configuration every `interval` until `stop` is given, and
// swaps each rebuilt record in whole; a failed rebuild keeps the record in
// force. Ticks fall at fixed multiples of the interval after the start; ticks
// missed while a rebuild runs collapse into one, so rebuilds never pile up.
// `clock` gives the wall-clock time of the "next_attempt" of a failure.
boost::asio::awaitable<void> runSecretRefresher(StopSignal& stop,
                                                std::chrono::steady_clock::duration interval,
                                                ConfigRebuild rebuild, CurrentConfig& current,
                                                Metrics& metrics, Logger log,
                                                std::function<SystemTime()> clock = {});

// The tick after the one due at `due`, for a rebuild that ended at `now`:
// one interval on, or, when the rebuild outlasted one or more ticks, the
// latest of those, due at once.
std::chrono::steady_clock::time_point nextRefreshTick(std::chrono::steady_clock::time_point due,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::duration interval);

}  // namespace tessaline
