// Settings fixed when the programs are built: the agent version, the API base
// URL with the two endpoints derived from it, and the display name of the
// service. Constants; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/build_info.h"

namespace qovi::config {

inline constexpr std::string_view kVersion = kBuildVersion;
inline constexpr std::string_view kBaseURL = kBuildBaseURL;
inline constexpr std::string_view kServiceDisplayName = kBuildServiceDisplayName;

// The agent version ("2.6.1"): stamped on every document, sent with every
// ingest batch, compared with the running service's version.
inline std::string Version() { return std::string(kVersion); }

// The API base URL. It may end in a path prefix: request URLs append their
// path to it as text, adding or removing no slash.
inline std::string BaseURL() { return std::string(kBaseURL); }

// The name that every text naming the service shows.
inline std::string ServiceDisplayName() { return std::string(kServiceDisplayName); }

// An endpoint: the path appended to the base URL.
inline std::string EndpointURL(std::string_view path) {
  std::string url(kBaseURL);
  url.append(path);
  return url;
}

// The telemetry ingest endpoint.
inline std::string IngestURL() { return EndpointURL("/qovi-ingest"); }

// The endpoint of the legacy machine report.
inline std::string MetricsURL() { return EndpointURL("/qovi-metrics"); }

}  // namespace qovi::config
