// The control socket's wire format: one compact JSON object per line, ended
// by "\n", requests from the clients and answers from the agent, and the
// records that travel inside them.
//
// Encoding goes through the project's JsonWriter (members in declared order,
// "<", ">", "&" escaped). Decoding follows the rules the agent's peers were
// written against: member names match case-insensitively, unknown members
// are ignored, a member of the wrong type fails the whole decode, null
// leaves a field as it was, instants are RFC 3339 texts and an unset instant
// travels as "0001-01-01T00:00:00Z".
//
// Plain value types; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/instant.h"
#include "internal/base/result.h"

namespace qovi::ipc {

// A line, its "\n" included, never exceeds this many bytes; readers start
// with kInitialLineBuffer and grow up to it.
inline constexpr size_t kMaxLineBytes = 1 << 20;
inline constexpr size_t kInitialLineBuffer = 64 << 10;

// The failure text of "pause" and "disconnect" without the admin token. It
// reaches clients as text only; nothing compares it by identity.
inline constexpr std::string_view kAdminRequiredText =
    "this action requires administrator rights: run it with sudo (macOS/Linux) or from an "
    "elevated prompt (Windows)";
Error ErrAdminRequired();

// One step of an enrolment in progress.
struct RegisterProgress {
  int64_t step = 0;   // 0..total-1
  int64_t total = 0;  // 4
  std::string step_name;
  std::string status;  // "pending", "in_progress" or "complete"
  std::string detail;  // left out when empty

  friend bool operator==(const RegisterProgress&, const RegisterProgress&) = default;
};

// Receives each progress line of a "register". Runs on the thread that
// serves (or sent) the request, before the final answer.
using ProgressFunc = std::function<void(const RegisterProgress&)>;

struct PauseRequest {
  bool paused = false;  // false resumes
};

struct RegisterRequest {
  std::string org_id;
  std::string pin;
};

struct RegisterResult {
  std::string org_id;
  std::string org_name;
  std::string device_id;

  friend bool operator==(const RegisterResult&, const RegisterResult&) = default;
};

// A registration of a per-user installation of an earlier version.
struct LegacyConfig {
  std::string org_id;
  std::string org_name;
  std::string device_id;
  std::string access_token;
  base::Instant registered_at;

  friend bool operator==(const LegacyConfig&, const LegacyConfig&) = default;
};

struct AboutResponse {
  std::string org_id;
  std::string org_name;
  std::string device_id;
  std::string device_name;
  std::string version;
  std::string os;
  std::string platform;
  base::Instant registered_at;

  friend bool operator==(const AboutResponse&, const AboutResponse&) = default;
};

struct StatusResponse {
  bool registered = false;
  bool connected = false;
  bool paused = false;
  std::string org_id;       // left out when empty
  std::string org_name;     // left out when empty
  std::string device_id;    // left out when empty
  std::string device_name;  // left out when empty
  std::string os;
  std::string platform;
  std::string version;
  std::vector<std::string> collectors;
  int64_t events_today = 0;
  base::Instant last_sync;
  base::Instant registered_at;
  int64_t spool_bytes = 0;
  int64_t dropped = 0;
  base::Instant last_delivered;
  std::string last_error;           // left out when empty
  std::vector<std::string> health;  // left out when empty

  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct Request {
  std::string method;
  std::string params;  // raw JSON of the parameter record; empty when absent
  std::string admin_token;

  friend bool operator==(const Request&, const Request&) = default;
};

struct Response;

// JSON of each record (compact, members in declared order).
std::string ToJson(const RegisterProgress& v);
std::string ToJson(const PauseRequest& v);
std::string ToJson(const RegisterRequest& v);
std::string ToJson(const RegisterResult& v);
std::string ToJson(const LegacyConfig& v);
std::string ToJson(const AboutResponse& v);
std::string ToJson(const StatusResponse& v);
std::string ToJson(const Request& v);
std::string ToJson(const Response& v);

// Decodes JSON into *out, member by member over what *out already holds, as
// described at the top. Errors name the cause ("unexpected end of JSON
// input", "cannot unmarshal string into StatusResponse.registered of type
// bool", ...).
Status DecodeJson(std::string_view json, RegisterProgress* out);
Status DecodeJson(std::string_view json, PauseRequest* out);
Status DecodeJson(std::string_view json, RegisterRequest* out);
Status DecodeJson(std::string_view json, RegisterResult* out);
Status DecodeJson(std::string_view json, LegacyConfig* out);
Status DecodeJson(std::string_view json, AboutResponse* out);
Status DecodeJson(std::string_view json, StatusResponse* out);
Status DecodeJson(std::string_view json, Request* out);
Status DecodeJson(std::string_view json, Response* out);

struct Response {
  bool ok = false;
  std::string data;   // raw JSON of the result record; empty when absent
  std::string error;  // left out when empty
  std::optional<RegisterProgress> progress;  // only on progress lines
  bool done = false;

  // Parses "data" into *record. Without "data" it leaves *record alone and
  // succeeds.
  template <class T>
  Status Decode(T* record) const {
    if (data.empty()) return OkStatus();
    return DecodeJson(data, record);
  }

  friend bool operator==(const Response&, const Response&) = default;
};

// The answer shapes.
Response OkResponse(std::string data = "");
Response FailResponse(std::string error);
Response ProgressResponse(RegisterProgress progress);
// The fixed answer to a line that is not a request:
// {"ok":false,"error":"invalid request","done":true}
Response InvalidRequestResponse();

}  // namespace qovi::ipc
