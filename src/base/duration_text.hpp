#pragma once

#include <chrono>
#include <string>

namespace tessaline {

// A duration in the compact form log records use: "0s", "250ms", "1.5µs",
// "1.5s", "2m0s", "1h2m3.5s" (largest unit first, fraction digits only as
// many as needed, "µ" is U+00B5).
std::string formatDuration(std::chrono::nanoseconds d);
void appendDuration(std::string& out, std::chrono::nanoseconds d);

}  // namespace tessaline
