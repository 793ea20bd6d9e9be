/*
 * Renders metric families as a text page and picks the page's format from an Accept header.
 * RenderExposition writes each family's header lines under the name FamilyName gives, then its
 * samples under the full sample name. HELP text and label values are escaped so that the data
 * cannot break a line. NegotiateExposition splits the header into media ranges, parses each with
 * ParseMediaRange, and keeps the best quality for each of the two formats.
 */
#include "metrics/exposition.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quillan {

namespace {

bool EndsWith(const std::string& Text, const std::string& End) {
  return Text.size() >= End.size() && Text.compare(Text.size() - End.size(), End.size(), End) == 0;
}

// Returns Text unchanged when it does not end in End, so a counter named without _total keeps its
// whole name.
std::string WithoutEnd(const std::string& Text, const std::string& End) {
  return EndsWith(Text, End) ? Text.substr(0, Text.size() - End.size()) : Text;
}

// The name HELP, TYPE and UNIT lines give: OpenMetrics names a counter's and
// an info family without the sample's ending.
std::string FamilyName(const TMetricFamily& Family, TExpositionFormat Format) {
  // The Prometheus text format uses the sample name as it stands, so an info family there is
  // headed quillan_info and typed as a gauge. In OpenMetrics, quillan_lost_bytes_total is headed
  // quillan_lost_bytes.
  if (Format == TExpositionFormat::PrometheusText) return Family.Name;
  switch (Family.Type) {
    case TMetricType::Counter: return WithoutEnd(Family.Name, "_total");
    case TMetricType::Info: return WithoutEnd(Family.Name, "_info");
    case TMetricType::Gauge: break;
  }
  return Family.Name;
}

const char* TypeWord(TMetricType Type, TExpositionFormat Format) {
  switch (Type) {
    case TMetricType::Counter: return "counter";
    case TMetricType::Gauge: return "gauge";
    case TMetricType::Info: return Format == TExpositionFormat::OpenMetrics ? "info" : "gauge";
  }
  return "untyped";
}

// HELP text: backslash and line feed escaped in both formats, the double
// quote too in OpenMetrics.
std::string EscapeHelp(const std::string& Help, TExpositionFormat Format) {
  std::string Out;
  Out.reserve(Help.size());
  for (const char C : Help) {
    if (C == '\\') Out += "\\\\";
    else if (C == '\n') Out += "\\n";
    else if (C == '"' && Format == TExpositionFormat::OpenMetrics) Out += "\\\"";
    else Out += C;
  }
  return Out;
}

// Label names are written as given; only the values are escaped. The pair role, client with value
// 3 under quillan_clients_connected gives quillan_clients_connected{role="client"} 3.
void AppendSample(std::string& Page, const std::string& Name, const TMetricSample& Sample) {
  Page += Name;
  if (!Sample.Labels.empty()) {
    Page += '{';
    for (size_t I = 0; I < Sample.Labels.size(); ++I) {
      if (I > 0) Page += ',';
      Page += Sample.Labels[I].first + "=\"" + EscapeLabelValue(Sample.Labels[I].second) + '"';
    }
    Page += '}';
  }
  Page += ' ' + std::to_string(Sample.Value) + '\n';
}

std::string Trimmed(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return {};
  return Text.substr(First, Text.find_last_not_of(" \t") - First + 1);
}

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return char(std::tolower(C)); });
  return Text;
}

// Always returns at least one part and keeps empty ones: an empty text gives one empty string, and
// "a,,b" gives "a", "" and "b". ParseMediaRange relies on Parts[0] existing.
std::vector<std::string> Split(const std::string& Text, char Separator) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (;;) {
    const size_t End = Text.find(Separator, Start);
    Parts.push_back(Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
    if (End == std::string::npos) return Parts;
    Start = End + 1;
  }
}

// One media range of an Accept header: its type and the parameters that
// matter here.
struct TMediaRange {
  std::string Type;
  std::string Version;
  double Quality = 1.0;
};

// Parameter names match in any case, and values lose one pair of surrounding quotes. A part
// without '=' is skipped, and a later version or q replaces an earlier one.
TMediaRange ParseMediaRange(const std::string& Text) {
  const std::vector<std::string> Parts = Split(Text, ';');
  TMediaRange Range;
  Range.Type = Lower(Trimmed(Parts[0]));
  for (size_t I = 1; I < Parts.size(); ++I) {
    const size_t Equals = Parts[I].find('=');
    if (Equals == std::string::npos) continue;
    const std::string Key = Lower(Trimmed(Parts[I].substr(0, Equals)));
    std::string Value = Trimmed(Parts[I].substr(Equals + 1));
    if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"') Value = Value.substr(1, Value.size() - 2);
    if (Key == "version") {
      Range.Version = Value;
    } else if (Key == "q") {
      char* End = nullptr;
      // strtod must consume the whole value: "0.5x" stops at the x and an empty value consumes
      // nothing, so both give quality 0.
      const double Quality = std::strtod(Value.c_str(), &End);
      // A quality that is not a number between 0 and 1 makes the range unusable.
      Range.Quality = End != Value.c_str() && *End == '\0' && Quality >= 0 && Quality <= 1 ? Quality : 0;
    }
  }
  return Range;
}

}  // namespace

std::string EscapeLabelValue(const std::string& Value) {
  std::string Out;
  Out.reserve(Value.size());
  for (const char C : Value) {
    if (C == '\\') Out += "\\\\";
    else if (C == '"') Out += "\\\"";
    else if (C == '\n') Out += "\\n";
    else Out += C;
  }
  return Out;
}

// OpenMetrics heads each family with TYPE, then UNIT (only when a unit is set), then HELP. The
// Prometheus text format heads it with HELP then TYPE and has no UNIT line.
std::string RenderExposition(const std::vector<TMetricFamily>& Families, TExpositionFormat Format) {
  const bool Open = Format == TExpositionFormat::OpenMetrics;
  std::string Page;
  for (const TMetricFamily& Family : Families) {
    const std::string Name = FamilyName(Family, Format);
    if (Open) {
      Page += "# TYPE " + Name + ' ' + TypeWord(Family.Type, Format) + '\n';
      if (!Family.Unit.empty()) Page += "# UNIT " + Name + ' ' + Family.Unit + '\n';
      Page += "# HELP " + Name + ' ' + EscapeHelp(Family.Help, Format) + '\n';
    } else {
      Page += "# HELP " + Name + ' ' + EscapeHelp(Family.Help, Format) + '\n';
      Page += "# TYPE " + Name + ' ' + TypeWord(Family.Type, Format) + '\n';
    }
    // Samples keep Family.Name, not the trimmed header name, so an OpenMetrics counter headed
    // quillan_errors has samples named quillan_errors_total.
    for (const TMetricSample& Sample : Family.Samples) AppendSample(Page, Family.Name, Sample);
  }
  if (Open) Page += "# EOF\n";
  return Page;
}

std::string ExpositionContentType(TExpositionFormat Format) {
  return Format == TExpositionFormat::OpenMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                                  : "text/plain; version=0.0.4; charset=utf-8";
}

TExpositionFormat NegotiateExposition(const std::string& Accept) {
  double OpenQuality = 0;
  double TextQuality = 0;
  for (const std::string& Item : Split(Accept, ',')) {
    const TMediaRange Range = ParseMediaRange(Item);
    if (Range.Type == "application/openmetrics-text") {
      if (Range.Version.empty() || Range.Version == "1.0.0" || Range.Version == "0.0.1")
        OpenQuality = std::max(OpenQuality, Range.Quality);
    } else if ((Range.Type == "text/plain" && (Range.Version.empty() || Range.Version == "0.0.4")) ||
               Range.Type == "text/*" || Range.Type == "*/*") {
      TextQuality = std::max(TextQuality, Range.Quality);
    }
  }
  // A tie goes to OpenMetrics: openmetrics-text;q=0.5 with text/plain;q=0.5 gives OpenMetrics,
  // while openmetrics-text with q=0 never does.
  return OpenQuality > 0 && OpenQuality >= TextQuality ? TExpositionFormat::OpenMetrics
                                                       : TExpositionFormat::PrometheusText;
}

}  // namespace quillan
