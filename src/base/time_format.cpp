#include "base/time_format.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/saturating_time.hpp"

namespace tessaline {
namespace {

struct LocalParts {
  std::tm tm{};
  long offsetSeconds = 0;
  int64_t nanos = 0;  // within the second
};

// Seconds since the epoch and nanoseconds within that second, both for times
// before the epoch too.
std::pair<std::int64_t, std::int64_t> splitSeconds(SystemTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  return {secs, frac};
}

LocalParts localParts(SystemTime t) {
  const auto [secs, frac] = splitSeconds(t);
  LocalParts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &p.tm);
  p.offsetSeconds = p.tm.tm_gmtoff;
  p.nanos = frac;
  return p;
}

std::string zone(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string dateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

namespace {

// Text written for one whole second, kept per thread: log lines and response
// dates read the clock many times a second, and a call in the second written
// last only reads what was written then. `Key` names the second (and whatever
// else the text depends on); `Text` holds what was written for it.
template <typename Key, typename Text>
class SecondCache {
 public:
  // The text for `key`, written with write(key, text) first when the last
  // call asked for another key.
  template <typename Write>
  const Text& get(const Key& key, Write&& write) {
    if (!key_ || !(*key_ == key)) {
      write(key, text_);
      key_ = key;
    }
    return text_;
  }

 private:
  std::optional<Key> key_;
  Text text_{};
};

// One local second, and the zone it was written in (a zone changed with
// tzset writes it again).
struct LocalSecond {
  std::int64_t secs = 0;
  const char* zoneName = nullptr;
  long zoneOffset = 0;
  bool operator==(const LocalSecond&) const = default;
};

// The calendar fields and zone of one local second, written out.
struct SecondText {
  std::string dateTime;
  std::string zone;
};

const SecondText& localSecond(std::int64_t secs) {
  thread_local SecondCache<LocalSecond, SecondText> cache;
  return cache.get(LocalSecond{secs, tzname[0], timezone},
                   [](const LocalSecond& key, SecondText& text) {
                     std::tm tm{};
                     const auto tt = static_cast<std::time_t>(key.secs);
                     localtime_r(&tt, &tm);
                     text.dateTime = dateTime(tm);
                     text.zone = zone(tm.tm_gmtoff);
                   });
}

// An HTTP date, in a fixed buffer: the cache of the current one is then
// trivially destroyed and needs no set-up on the thread's first use.
struct HttpDateText {
  std::array<char, 40> bytes{};
  std::size_t size = 0;
  std::string_view view() const { return {bytes.data(), size}; }
};

void writeHttpDate(std::int64_t secs, HttpDateText& text) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const sys_seconds t{seconds{secs}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  const weekday wd{day};
  const auto r = fmt::format_to_n(
      text.bytes.data(), text.bytes.size(), "{}, {:02} {} {} {:02}:{:02}:{:02} GMT",
      kDays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
      kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
      hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  text.size = std::min(r.size, text.bytes.size());
}

std::int64_t wholeSeconds(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

void appendDigits(std::string& out, std::int64_t value, int width) {
  char digits[9];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

void appendRFC3339Millis(std::string& out, SystemTime t) {
  const auto [secs, nanos] = splitSeconds(t);
  const SecondText& second = localSecond(secs);
  out += second.dateTime;
  out += '.';
  appendDigits(out, nanos / 1'000'000, 3);
  out += second.zone;
}

std::string formatRFC3339Millis(SystemTime t) {
  std::string out;
  appendRFC3339Millis(out, t);
  return out;
}

void appendRFC3339Nano(std::string& out, SystemTime t) {
  const auto [secs, nanos] = splitSeconds(t);
  const SecondText& second = localSecond(secs);
  out += second.dateTime;
  if (nanos != 0) {
    out += '.';
    const std::size_t start = out.size();
    appendDigits(out, nanos, 9);
    while (out.size() > start && out.back() == '0') out.pop_back();
  }
  out += second.zone;
}

std::string formatRFC3339Nano(SystemTime t) {
  std::string out;
  appendRFC3339Nano(out, t);
  return out;
}

std::string formatRFC3339(SystemTime t) {
  LocalParts p = localParts(t);
  return dateTime(p.tm) + zone(p.offsetSeconds);
}

std::string formatRFC3339UTC(SystemTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return dateTime(tm) + "Z";
}

std::string formatHttpDate(SystemTime t) {
  HttpDateText text;
  writeHttpDate(wholeSeconds(t), text);
  return std::string(text.view());
}

std::string_view httpDateNow() {
  thread_local SecondCache<std::int64_t, HttpDateText> cache;
  return cache.get(wholeSeconds(std::chrono::system_clock::now()), writeHttpDate).view();
}

std::string formatPlainLogTime(SystemTime t) {
  LocalParts p = localParts(t);
  const std::tm& tm = p.tm;
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool parseRFC3339(std::string_view s, SystemTime& out) {
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, min) || s[16] != ':' || !digits(17, 2, sec)) {
    return false;
  }
  if (mon < 1 || mon > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return false;
  static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > mdays[mon - 1] + (mon == 2 && leap ? 1 : 0)) return false;
  std::size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  using namespace std::chrono;
  sys_days days = year_month_day{std::chrono::year{year}, month{static_cast<unsigned>(mon)},
                                 std::chrono::day{static_cast<unsigned>(day)}};
  auto t = days + hours{hour} + minutes{min} + seconds{sec} - seconds{offset};
  // Years 0000-9999 fit in seconds but not all in nanoseconds (about 1678 to
  // 2262): instants beyond that are pinned to the representable ends.
  const nanoseconds whole = saturatingSeconds(duration_cast<seconds>(t.time_since_epoch()).count());
  const bool pinned = whole == nanoseconds::min() || whole == nanoseconds::max();
  out = SystemTime(duration_cast<system_clock::duration>(
      pinned ? whole : nanoseconds{saturatingAdd(whole.count(), nanos)}));
  return true;
}

}  // namespace tessaline
