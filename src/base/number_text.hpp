#pragma once

#include <string>

namespace tessaline {

// Shortest round-trip texts of a double in the three forms the program writes:
// exponent form for very small or large values ("1e+06", "1.5e-07"), as in
// log attributes and the metrics exposition text;
std::string formatFloatGeneral(double v);
// plain decimal, never an exponent ("1000000000000000000000");
std::string formatFloatPlain(double v);
// JSON numbers: plain unless below 1e-6 or from 1e21 on ("1e+21", "1e-7").
std::string formatFloatJSON(double v);

}  // namespace tessaline
