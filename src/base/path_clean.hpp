#pragma once

#include <string>
#include <string_view>

namespace tessaline {

// The shortest path equivalent to `p` by purely lexical processing: repeated
// slashes become one, "." segments go, ".." segments remove the segment
// before them (and are dropped at the root of a rooted path), and a trailing
// slash goes. The empty path gives ".". Same rules as Go's path.Clean.
std::string cleanPath(std::string_view p);

}  // namespace tessaline
