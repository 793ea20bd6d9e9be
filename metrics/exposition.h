#pragma once
// The metrics page as monitoring systems read it: metric families as plain
// values in, the page's bytes out, in one of the two text formats a scraper
// may ask for. No sockets, no Qt: the server and the tests both call these.
//
// The Prometheus text format (version 0.0.4) and OpenMetrics 1.0.0 differ in
// three places this renderer handles: a counter's family is named without
// its "_total" in OpenMetrics (the sample keeps it), OpenMetrics has UNIT
// lines and an "info" type (Prometheus text shows an info family as a gauge
// named "<family>_info"), and an OpenMetrics page ends with "# EOF".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillan {

enum class TExpositionFormat { PrometheusText, OpenMetrics };

enum class TMetricType { Counter, Gauge, Info };

// One labelled value of a family. Label values are any bytes (UTF-8 meant);
// they are escaped on the way out.
struct TMetricSample {
  std::vector<std::pair<std::string, std::string>> Labels;
  int64_t Value = 0;
};

// A family of samples. Name is the sample name a query uses: a counter's ends
// in "_total", an info family's in "_info"; Unit (such as "bytes"), when
// given, is the name's last word before those endings.
struct TMetricFamily {
  std::string Name;
  TMetricType Type = TMetricType::Gauge;
  std::string Unit;
  std::string Help;
  std::vector<TMetricSample> Samples;
};

// The whole page: HELP and TYPE lines (and UNIT in OpenMetrics) before each
// family's samples, one line each, "\n" line ends.
std::string RenderExposition(const std::vector<TMetricFamily>& Families, TExpositionFormat Format);

// The Content-Type header of a page in Format.
std::string ExpositionContentType(TExpositionFormat Format);

// The format that answers a request's Accept header: OpenMetrics when the
// header lists "application/openmetrics-text" (version 1.0.0, 0.0.1 or none)
// with a quality above 0 and not below the best quality any range that covers
// "text/plain" has; the Prometheus text format otherwise, and for an empty
// or absent header.
TExpositionFormat NegotiateExposition(const std::string& Accept);

// A label value as it stands between the quotes: backslash, double quote and
// line feed escaped.
std::string EscapeLabelValue(const std::string& Value);

}  // namespace quillan
