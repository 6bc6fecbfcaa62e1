#include "ops/exposition_text.hpp"

#include <string_view>

#include "base/number_text.hpp"
#include "base/text.hpp"

namespace tessaline {
namespace {

// HELP texts escape backslash and line feed; label values also the double
// quote. Label values that are not valid UTF-8 would make a scraper refuse
// the whole exposition, so each invalid byte is written as U+FFFD.
void appendEscaped(std::string& out, std::string_view s, bool labelValue) {
  while (!s.empty()) {
    const char c = s[0];
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '"' && labelValue) {
      out.append("\\\"");
    } else if (static_cast<unsigned char>(c) < 0x80 || !labelValue) {
      out.push_back(c);
    } else {
      const DecodedRune r = decodeRune(s);
      if (r.valid) {
        out.append(s.substr(0, r.size));
      } else {
        appendRune(out, 0xFFFD);
      }
      s.remove_prefix(r.size);
      continue;
    }
    s.remove_prefix(1);
  }
}

const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::histogram:
      return "histogram";
  }
  return "untyped";
}

// One sample line: name+suffix, the labels (plus "le" for buckets), the value.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<LabelPair>& labels, const std::string* le, double value) {
  out.append(name);
  out.append(suffix);
  if (!labels.empty() || le != nullptr) {
    char sep = '{';
    for (const LabelPair& l : labels) {
      out.push_back(sep);
      out.append(l.name);
      out.append("=\"");
      appendEscaped(out, l.value, true);
      out.push_back('"');
      sep = ',';
    }
    if (le != nullptr) {
      out.push_back(sep);
      out.append("le=\"");
      out.append(*le);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(formatSampleValue(value));
  out.push_back('\n');
}

}  // namespace

std::string formatSampleValue(double v) {
  // Whole small values are by far the most common; -0 is written as 0.
  if (v == 0) return "0";
  if (v == 1) return "1";
  if (v == -1) return "-1";
  return formatFloatGeneral(v);
}

void writeTextExposition(std::string& out, const std::vector<MetricFamily>& families) {
  for (const MetricFamily& f : families) {
    out.append("# HELP ");
    out.append(f.name);
    out.push_back(' ');
    appendEscaped(out, f.help, false);
    out.append("\n# TYPE ");
    out.append(f.name);
    out.push_back(' ');
    out.append(typeName(f.type));
    out.push_back('\n');
    for (const MetricSample& s : f.samples) {
      if (f.type != MetricType::histogram || !s.histogram) {
        appendSample(out, f.name, "", s.labels, nullptr, s.value);
        continue;
      }
      const HistogramSnapshot& h = *s.histogram;
      for (std::size_t i = 0; i < h.upperBounds.size() && i < h.cumulativeCounts.size(); ++i) {
        const std::string le = formatSampleValue(h.upperBounds[i]);
        appendSample(out, f.name, "_bucket", s.labels, &le,
                     static_cast<double>(h.cumulativeCounts[i]));
      }
      const std::string inf = "+Inf";
      appendSample(out, f.name, "_bucket", s.labels, &inf, static_cast<double>(h.count));
      appendSample(out, f.name, "_sum", s.labels, nullptr, h.sum);
      appendSample(out, f.name, "_count", s.labels, nullptr, static_cast<double>(h.count));
    }
  }
}

}  // namespace tessaline
