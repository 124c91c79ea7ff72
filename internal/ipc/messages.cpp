/*
 * Encodes and decodes the control socket's messages. Each record has a member table, a
 * specialisation of base::JsonRecord: writing goes through the table in order and reading matches
 * keys against it. The ToJson and DecodeJson overloads all send their record through one pair of
 * helpers. Decoding first parses with a nesting limit and then reads the members. The builders at
 * the end make the usual Response shapes; each final one sets done, which is what ends a client's
 * read loop.
 */
#include "internal/ipc/messages.h"

#include <string>
#include <utility>

#include "internal/base/json_read.h"
#include "internal/base/json_record.h"

// The records' member tables. Writing walks a table in order; reading
// matches keys against it. Errors name the record and the member alone,
// without the Go wording ("cannot unmarshal number into
// RegisterProgress.step of type int64").
namespace qovi::base {

// With plain wording and no full paths, a type error reads "cannot unmarshal number into
// Response.ok of type bool", which is the form the client tests expect after the "invalid
// response: " prefix.
inline constexpr JsonRecordRules kIpcRules{.wording = TypeErrorWording::kPlain, .full_paths = false};

// Every member except detail is always written, so a first step of 0 appears as "step":0.
template <>
struct JsonRecord<ipc::RegisterProgress> {
  using R = ipc::RegisterProgress;
  static constexpr std::string_view kName = "RegisterProgress";
  static constexpr std::string_view kType = kName;
  static constexpr JsonRecordRules kRules = kIpcRules;
  static inline const JsonMember<R> kMembers[] = {
      {"step", &R::step},
      {"total", &R::total},
      {"step_name", &R::step_name},
      {"status", &R::status},
      {"detail", &R::detail, JsonOmit::kWhenEmpty},
  };
};

template <>
struct JsonRecord<ipc::PauseRequest> {
  using R = ipc::PauseRequest;
  static constexpr std::string_view kName = "PauseRequest";
  static constexpr std::string_view kType = kName;
  static constexpr JsonRecordRules kRules = kIpcRules;
  // paused is never omitted: PauseRequest{false} is written as {"paused":false}, so the agent can
  // tell resume from a missing value.
  static inline const JsonMember<R> kMembers[] = {{"paused", &R::paused}};
};

template <>
struct JsonRecord<ipc::RegisterRequest> {
  using R = ipc::RegisterRequest;
  static constexpr std::string_view kName = "RegisterRequest";
  static constexpr std::string_view kType = kName;
  static constexpr JsonRecordRules kRules = kIpcRules;
  static inline const JsonMember<R> kMembers[] = {{"org_id", &R::org_id}, {"pin", &R::pin}};
};

template <>
struct JsonRecord<ipc::RegisterResult> {
  using R = ipc::RegisterResult;
  static constexpr std::string_view kName = "RegisterResult";
  static constexpr std::string_view kType = kName;
  static constexpr JsonRecordRules kRules = kIpcRules;
  static inline const JsonMember<R> kMembers[] = {
      {"org_id", &R::org_id}, {"org_name", &R::org_name}, {"device_id", &R::device_id}};
};

template <>
struct JsonRecord<ipc::LegacyConfig> {
  using R = ipc::LegacyConfig;
  static constexpr std::string_view kName = "LegacyConfig";
  static constexpr std::string_view kType = kName;
  static constexpr JsonRecordRules kRules = kIpcRules;
  // No member here is omitted: an empty org_name is written as "" and a zero registered_at as
  // "0001-01-01T00:00:00Z".
  static inline const JsonMember<R> kMembers[] = {
      {"org_id", &R::org_id},
      {"org_name", &R::org_name},
      {"device_id", &R::device_id},
      {"access_token", &R::access_token},
      {"registered_at", &R::registered_at},
  };
};

template <>
struct JsonRecord<ipc::AboutResponse> {
  using R = ipc::AboutResponse;
  static constexpr std::string_view kName = "AboutResponse";
  static constexpr std::string_view kType = kName;
  static constexpr JsonRecordRules kRules = kIpcRules;
  static inline const JsonMember<R> kMembers[] = {
      {"org_id", &R::org_id},
      {"org_name", &R::org_name},
      {"device_id", &R::device_id},
      {"device_name", &R::device_name},
      {"version", &R::version},
      {"os", &R::os},
      {"platform", &R::platform},
      {"registered_at", &R::registered_at},
  };
};

template <>
struct JsonRecord<ipc::StatusResponse> {
  using R = ipc::StatusResponse;
  static constexpr std::string_view kName = "StatusResponse";
  static constexpr std::string_view kType = kName;
  static constexpr JsonRecordRules kRules = kIpcRules;
  // The identity strings, last_error and health are left out when empty; flags, counts, times and
  // collectors are always written, even at zero.
  static inline const JsonMember<R> kMembers[] = {
      {"registered", &R::registered},
      {"connected", &R::connected},
      {"paused", &R::paused},
      {"org_id", &R::org_id, JsonOmit::kWhenEmpty},
      {"org_name", &R::org_name, JsonOmit::kWhenEmpty},
      {"device_id", &R::device_id, JsonOmit::kWhenEmpty},
      {"device_name", &R::device_name, JsonOmit::kWhenEmpty},
      {"os", &R::os},
      {"platform", &R::platform},
      {"version", &R::version},
      {"collectors", &R::collectors},
      {"events_today", &R::events_today},
      {"last_sync", &R::last_sync},
      {"registered_at", &R::registered_at},
      {"spool_bytes", &R::spool_bytes},
      {"dropped", &R::dropped},
      {"last_delivered", &R::last_delivered},
      {"last_error", &R::last_error, JsonOmit::kWhenEmpty},
      {"health", &R::health, JsonOmit::kWhenEmpty},
  };
};

// "params" and "data" hold raw JSON, decoded later into the record the
// method expects.
template <>
struct JsonRecord<ipc::Request> {
  using R = ipc::Request;
  static constexpr std::string_view kName = "Request";
  static constexpr std::string_view kType = kName;
  static constexpr JsonRecordRules kRules = kIpcRules;
  // params is raw JSON copied into the line unchanged and left out when empty, so "status" is sent
  // as {"method":"status"}; admin_token is also left out when empty, which is how a request
  // without a token looks.
  static inline const JsonMember<R> kMembers[] = {
      {"method", &R::method},
      {"params", JsonRaw<R>{&R::params}, JsonOmit::kWhenEmpty},
      {"admin_token", &R::admin_token, JsonOmit::kWhenEmpty},
  };
};

template <>
struct JsonRecord<ipc::Response> {
  using R = ipc::Response;
  static constexpr std::string_view kName = "Response";
  static constexpr std::string_view kType = kName;
  static constexpr JsonRecordRules kRules = kIpcRules;
  // ok and done are always written. A progress line carries the nested record with done false; a
  // final line usually has no progress member, because the builders below leave it empty.
  static inline const JsonMember<R> kMembers[] = {
      {"ok", &R::ok},
      {"data", JsonRaw<R>{&R::data}, JsonOmit::kWhenEmpty},
      {"error", &R::error, JsonOmit::kWhenEmpty},
      {"progress", JsonNested<&R::progress>(), JsonOmit::kWhenEmpty},
      {"done", &R::done},
  };
};

}  // namespace qovi::base

namespace qovi::ipc {

// A plain error with no ErrorCode, so it matches what a client rebuilds from the same text after
// it crosses the socket.
Error ErrAdminRequired() { return Error(std::string(kAdminRequiredText)); }

namespace {

// Nesting deeper than this is refused (no message of the protocol nests
// more than a few levels); it also keeps re-encoding a raw member from
// recursing without bound.
constexpr int kMaxDepth = 1000;

template <class R>
std::string Encode(const R& rec) {
  return base::EncodeJsonRecord(rec);
}

template <class R>
Status Decode(std::string_view json, R* rec) {
  // A parse failure is returned unchanged, and Call adds "invalid response: " in front of it; only
  // a tree that parsed is read into the record.
  auto parsed = base::ParseJson(json, {.max_depth = kMaxDepth, .target = base::JsonTarget::kRecord});
  if (!parsed.ok()) return std::move(parsed).error();
  return base::ReadJsonRecord(*parsed, rec);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ToJson(const RegisterProgress& v) { return Encode(v); }
std::string ToJson(const PauseRequest& v) { return Encode(v); }
std::string ToJson(const RegisterRequest& v) { return Encode(v); }
std::string ToJson(const RegisterResult& v) { return Encode(v); }
std::string ToJson(const LegacyConfig& v) { return Encode(v); }
std::string ToJson(const AboutResponse& v) { return Encode(v); }
std::string ToJson(const StatusResponse& v) { return Encode(v); }
std::string ToJson(const Request& v) { return Encode(v); }
std::string ToJson(const Response& v) { return Encode(v); }

Status DecodeJson(std::string_view json, RegisterProgress* out) { return Decode(json, out); }
Status DecodeJson(std::string_view json, PauseRequest* out) { return Decode(json, out); }
Status DecodeJson(std::string_view json, RegisterRequest* out) { return Decode(json, out); }
Status DecodeJson(std::string_view json, RegisterResult* out) { return Decode(json, out); }
Status DecodeJson(std::string_view json, LegacyConfig* out) { return Decode(json, out); }
Status DecodeJson(std::string_view json, AboutResponse* out) { return Decode(json, out); }
Status DecodeJson(std::string_view json, StatusResponse* out) { return Decode(json, out); }
Status DecodeJson(std::string_view json, Request* out) { return Decode(json, out); }
Status DecodeJson(std::string_view json, Response* out) { return Decode(json, out); }

// data must already be JSON. When it is empty it is omitted, so OkResponse() is written as
// {"ok":true,"done":true}.
Response OkResponse(std::string data) {
  Response r;
  r.ok = true;
  r.done = true;
  r.data = std::move(data);
  return r;
}

// ok is left false. The error text may be empty, and a client then returns an OK status alongside
// the failed Response.
Response FailResponse(std::string error) {
  Response r;
  r.done = true;
  r.error = std::move(error);
  return r;
}

// done stays false, so a client passes the progress to its callback and keeps reading lines.
Response ProgressResponse(RegisterProgress progress) {
  Response r;
  r.progress = std::move(progress);
  return r;
}

// A final failure whose text, "invalid request", is the only error the client sees.
Response InvalidRequestResponse() { return FailResponse("invalid request"); }

}  // namespace qovi::ipc
