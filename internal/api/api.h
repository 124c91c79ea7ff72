// The agent's client of the service's HTTPS API: five requests (log in with an
// organisation ID and a PIN, search an asset category, list manufacturers,
// check whether a device is still known, create an asset) and two probes of
// the local computer that enrolment puts into a new asset. It also re-exports
// the build-time API base URL, the display name of the service and the two
// endpoint URLs derived from the base URL, which the config package defines.
//
// A Client keeps no state beyond its HTTP client and base URL: the access
// token is passed into every authorised call. Thread-safe: one Client may
// serve several threads at once. Nothing here retries; callers do.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/sys/command.h"
#include "internal/sys/http/http.h"

namespace qovi::api {

// Build-time settings, defined once by the config package.
using config::BaseURL;
using config::IngestURL;
using config::MetricsURL;
using config::ServiceDisplayName;

// Total time-out of one request: connecting, sending, the answer's headers
// and reading its body together.
inline constexpr std::chrono::milliseconds kRequestTimeout{20000};
// Bytes of an answer's body that are read; an answer past it fails to
// decode instead of holding the agent's memory.
inline constexpr size_t kMaxAnswerBody = size_t{16} << 20;
// system_profiler can take many seconds; it runs while enrolment holds the
// control server's lock and the operations lock, so it must not hang them.
inline constexpr std::chrono::milliseconds kSystemProfilerTimeout{30000};

// "the server refused the access token": CheckDevice got 401 or 403.
// Compare with err.Is(kErrTokenRefused); the identity survives Wrap.
extern const ErrorCode kErrTokenRefused;
Error ErrTokenRefused();

struct Organisation {
  std::string id;  // "_id"
  std::string name;
  std::string code;
};

struct LoginResponse {
  std::string access_token;  // "accessToken"
  Organisation organisation;
};

struct AssetCategory {
  std::string id;  // "_id"
  std::string name;
  std::string key;
  std::vector<std::string> parent;
};

struct Manufacturer {
  std::string id;  // "_id"
  std::string text;
};

// One asset to create. Members written in this order; description, serial,
// category, sub_category and manufacturer are left out when empty.
struct AssetRequest {
  std::string name;
  std::string description;
  std::string serial;
  std::string life_cycle_stage;  // "lifeCycleStage"
  std::string organisation;
  std::string category;
  std::string sub_category;  // "subCategory"
  std::string manufacturer;
};

class Client {
 public:
  // Requests go to base_url with each path appended as text (no slash added
  // or removed), over http (a new libcurl client when null).
  explicit Client(std::string base_url = std::string(BaseURL()),
                  std::shared_ptr<sys::HttpClient> http = nullptr);

  // POST /auth/login/qovi. Errors: "reaching server: %w", "parsing login
  // response: %w", "no access token in response", "authentication failed: %s"
  // (the server's "message", else "status %d").
  Result<LoginResponse> Login(std::string_view org_id, std::string_view pin,
                              std::stop_token stop = {}) const;

  // GET /asset-category?$text=<word>, whatever the status. The first category
  // found, or nullopt. Transport and decoding errors come back unwrapped.
  Result<std::optional<AssetCategory>> FindCategory(std::string_view token, std::string_view word,
                                                    std::stop_token stop = {}) const;

  // GET /manufacturer, whatever the status. Errors as FindCategory.
  Result<std::vector<Manufacturer>> ListManufacturers(std::string_view token,
                                                      std::stop_token stop = {}) const;

  // GET /asset/<device ID>. 200 true, 404 false; 401 and 403 ErrTokenRefused;
  // any other status "unexpected status %d"; a transport error unwrapped.
  Result<bool> CheckDevice(std::string_view token, std::string_view device_id,
                           std::stop_token stop = {}) const;

  // POST /asset with a one-element list. The new asset's ID (never empty).
  // Errors: "creating asset: %w", "parsing asset response: %w", "no asset ID
  // in response", "asset creation failed: %s".
  Result<std::string> CreateAsset(std::string_view token, const AssetRequest& asset,
                                  std::stop_token stop = {}) const;

  const std::string& base_url() const { return base_url_; }

 private:
  Result<sys::HttpResponse> Send(sys::HttpRequest request, std::stop_token stop) const;

  std::string base_url_;
  std::shared_ptr<sys::HttpClient> http_;
};

// A Client for BaseURL over a new HTTP client.
Client New();

// "laptop" when `ioreg -r -c AppleSmartBattery` prints more than 20 bytes,
// else (nothing printed, program missing or failed) "desktop".
std::string DetectType(sys::CommandRunner& runner = sys::RealRunner());

// The hardware serial number from `system_profiler SPHardwareDataType`, or ""
// when the program fails or prints no such line.
std::string GetSerial(sys::CommandRunner& runner = sys::RealRunner());

// The pure halves of the probes, over a tool's output (nullopt: it printed
// nothing).
std::string TypeFromBatteryOutput(const std::optional<std::string>& ioreg_output);
std::string SerialFromHardwareOutput(std::string_view system_profiler_output);

// The request bodies, exactly as sent.
std::string LoginRequestJson(std::string_view org_id, std::string_view pin);
std::string AssetListJson(const AssetRequest& asset);

// Escapes of the URL parts: a query value as an HTML form encodes it
// (space as "+"), and one path segment (space as "%20"; "/", ";", ",", "?"
// escaped).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace qovi::api
