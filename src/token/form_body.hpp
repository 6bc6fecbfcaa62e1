#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// An application/x-www-form-urlencoded body built entry by entry, in order.
class FormBody {
 public:
  // Appends key=value, both form-encoded; an empty value adds nothing.
  void add(std::string_view key, std::string_view value);
  // Appends an entry (or several joined with '&') that is already encoded.
  void addEncoded(std::string entry);
  // The entries joined with '&'.
  std::string encode() const;

 private:
  std::vector<std::string> entries_;
};

}  // namespace tessaline
