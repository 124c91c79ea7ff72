// Posting the legacy machine report (report.h) to the service's metrics
// endpoint. Send may be called from any thread; the HTTP client it uses by
// default is made once and shared.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/metrics/report.h"
#include "internal/sys/http/http.h"

namespace qovi::metrics {

struct SendOptions {
  std::string url = config::MetricsURL();
  // Null: the one client shared by every send.
  sys::HttpClient* client = nullptr;
};

// Posts the payload as JSON with "Bearer " and the token. Errors:
// "marshalling payload: %w", "creating request: %w", "sending metrics: %w",
// "metrics endpoint returned %d".
Status Send(const Payload& payload, const std::string& token, const SendOptions& options = {});

}  // namespace qovi::metrics
