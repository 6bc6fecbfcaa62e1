#pragma once

#include <string_view>

#include "client/request.hpp"

namespace tessaline::net::detail {

// What every engine adds to a request or leaves out of it, decided once from
// the request.
struct RequestShape {
  bool isHead = false;
  // The client asks for gzip and undoes it itself, unless the caller chose a
  // coding or a byte range (a range of a coded body is a range of the coding).
  bool addGzip = false;
  // A body is framed even when empty: the methods that carry one expect it.
  bool bodyExpected = false;
  bool hasHost = false;
};
RequestShape shapeOf(const HttpRequest& request);

// Content-Length and Transfer-Encoding: the engine frames the body itself and
// drops the caller's.
bool isFramingField(std::string_view name);

}  // namespace tessaline::net::detail
