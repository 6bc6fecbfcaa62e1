#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tessaline {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in local time with exactly three fraction digits
// ("2026-12-15T12:00:00.250+01:00"; "Z" when the local zone is UTC).
std::string formatRFC3339Millis(SystemTime t);
// RFC 3339 in local time with up to nine fraction digits, trailing zeros dropped.
std::string formatRFC3339Nano(SystemTime t);
// The same two forms appended to `out`, for log lines built in one buffer.
void appendRFC3339Millis(std::string& out, SystemTime t);
void appendRFC3339Nano(std::string& out, SystemTime t);
// RFC 3339 in local time with whole seconds.
std::string formatRFC3339(SystemTime t);
// RFC 3339 in UTC with whole seconds ("2026-12-15T12:00:00Z").
std::string formatRFC3339UTC(SystemTime t);
// The HTTP date of `t`'s second (RFC 9110's IMF-fixdate: "Tue, 15 Dec 2026 12:00:00 GMT").
std::string formatHttpDate(SystemTime t);
// The HTTP date of the current second, for the Date field of every response:
// written once a second per thread, the view lasts until the thread's next call.
std::string_view httpDateNow();
// "2026/12/15 12:00:00" in local time.
std::string formatPlainLogTime(SystemTime t);

// Parses an RFC 3339 timestamp ("2026-12-15T12:00:00Z", fraction and offset optional forms).
bool parseRFC3339(std::string_view text, SystemTime& out);

}  // namespace tessaline
