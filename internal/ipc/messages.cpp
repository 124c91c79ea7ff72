#include "internal/ipc/messages.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/strings.h"

namespace qovi::ipc {

Error ErrAdminRequired() { return Error(std::string(kAdminRequiredText)); }

namespace {

using Json = base::OrderedJson;
using base::JsonWriter;

// Nesting deeper than this is refused (no message of the protocol nests
// more than a few levels); it also keeps re-encoding a raw member from
// recursing without bound.
constexpr int kMaxDepth = 1000;

// A member holding raw JSON (a parameter or result record, decoded later
// into the record the method expects), and the progress record of an answer.
template <class R>
struct RawMember {
  std::string R::*field;
};
template <class R>
struct ProgressMember {
  std::optional<RegisterProgress> R::*field;
};

template <class R>
using FieldPtr = std::variant<std::string R::*, bool R::*, int64_t R::*, base::Instant R::*,
                              std::vector<std::string> R::*, RawMember<R>, ProgressMember<R>>;

enum class Omit { kNever, kWhenEmpty };

// One member of a record: its name, its field and whether it is left out
// when empty (an empty text, list or raw value, an absent progress record).
// Writing walks a record's table in order; reading matches keys against it.
template <class R>
struct Member {
  std::string_view name;
  FieldPtr<R> field;
  Omit omit = Omit::kNever;
};

template <class R>
struct Record;

template <>
struct Record<RegisterProgress> {
  using R = RegisterProgress;
  static constexpr std::string_view kName = "RegisterProgress";
  static inline const Member<R> kMembers[] = {
      {"step", &R::step},
      {"total", &R::total},
      {"step_name", &R::step_name},
      {"status", &R::status},
      {"detail", &R::detail, Omit::kWhenEmpty},
  };
};

template <>
struct Record<PauseRequest> {
  using R = PauseRequest;
  static constexpr std::string_view kName = "PauseRequest";
  static inline const Member<R> kMembers[] = {{"paused", &R::paused}};
};

template <>
struct Record<RegisterRequest> {
  using R = RegisterRequest;
  static constexpr std::string_view kName = "RegisterRequest";
  static inline const Member<R> kMembers[] = {{"org_id", &R::org_id}, {"pin", &R::pin}};
};

template <>
struct Record<RegisterResult> {
  using R = RegisterResult;
  static constexpr std::string_view kName = "RegisterResult";
  static inline const Member<R> kMembers[] = {
      {"org_id", &R::org_id}, {"org_name", &R::org_name}, {"device_id", &R::device_id}};
};

template <>
struct Record<LegacyConfig> {
  using R = LegacyConfig;
  static constexpr std::string_view kName = "LegacyConfig";
  static inline const Member<R> kMembers[] = {
      {"org_id", &R::org_id},
      {"org_name", &R::org_name},
      {"device_id", &R::device_id},
      {"access_token", &R::access_token},
      {"registered_at", &R::registered_at},
  };
};

template <>
struct Record<AboutResponse> {
  using R = AboutResponse;
  static constexpr std::string_view kName = "AboutResponse";
  static inline const Member<R> kMembers[] = {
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
struct Record<StatusResponse> {
  using R = StatusResponse;
  static constexpr std::string_view kName = "StatusResponse";
  static inline const Member<R> kMembers[] = {
      {"registered", &R::registered},
      {"connected", &R::connected},
      {"paused", &R::paused},
      {"org_id", &R::org_id, Omit::kWhenEmpty},
      {"org_name", &R::org_name, Omit::kWhenEmpty},
      {"device_id", &R::device_id, Omit::kWhenEmpty},
      {"device_name", &R::device_name, Omit::kWhenEmpty},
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
      {"last_error", &R::last_error, Omit::kWhenEmpty},
      {"health", &R::health, Omit::kWhenEmpty},
  };
};

template <>
struct Record<Request> {
  using R = Request;
  static constexpr std::string_view kName = "Request";
  static inline const Member<R> kMembers[] = {
      {"method", &R::method},
      {"params", RawMember<R>{&R::params}, Omit::kWhenEmpty},
      {"admin_token", &R::admin_token, Omit::kWhenEmpty},
  };
};

template <>
struct Record<Response> {
  using R = Response;
  static constexpr std::string_view kName = "Response";
  static inline const Member<R> kMembers[] = {
      {"ok", &R::ok},
      {"data", RawMember<R>{&R::data}, Omit::kWhenEmpty},
      {"error", &R::error, Omit::kWhenEmpty},
      {"progress", ProgressMember<R>{&R::progress}, Omit::kWhenEmpty},
      {"done", &R::done},
  };
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---------------------------------------------------------------------------
// Encoding

template <class R>
void Write(JsonWriter& w, const R& rec) {
  w.BeginObject();
  for (const Member<R>& m : Record<R>::kMembers) {
    const bool omit_empty = m.omit == Omit::kWhenEmpty;
    std::visit(Overloaded{
                   [&](std::string R::*p) {
                     if (omit_empty) {
                       w.OptionalStringMember(m.name, rec.*p);
                     } else {
                       w.StringMember(m.name, rec.*p);
                     }
                   },
                   [&](bool R::*p) {
                     w.Key(m.name);
                     w.Bool(rec.*p);
                   },
                   [&](int64_t R::*p) {
                     w.Key(m.name);
                     w.Int(rec.*p);
                   },
                   [&](base::Instant R::*p) { w.StringMember(m.name, (rec.*p).RFC3339Nano()); },
                   [&](std::vector<std::string> R::*p) {
                     if (omit_empty && (rec.*p).empty()) return;
                     w.Key(m.name);
                     w.BeginArray();
                     for (const auto& s : rec.*p) w.String(s);
                     w.EndArray();
                   },
                   [&](RawMember<R> raw) {
                     if (omit_empty && (rec.*raw.field).empty()) return;
                     w.Key(m.name);
                     w.Raw(rec.*raw.field);
                   },
                   [&](ProgressMember<R> progress) {
                     if (!(rec.*progress.field)) return;
                     w.Key(m.name);
                     Write(w, *(rec.*progress.field));
                   },
               },
               m.field);
  }
  w.EndObject();
}

template <class R>
std::string Encode(const R& rec) {
  std::string out;
  JsonWriter w(&out);
  Write(w, rec);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

template <class R>
Status Apply(const Json& v, R* rec);

template <class R>
Status Set(const Json& v, const Member<R>& m, R* rec) {
  // Errors name the record and the member, without the Go wording.
  const base::JsonPlace place{Record<R>::kName, m.name, base::TypeErrorWording::kPlain};
  return std::visit(
      Overloaded{
          [&](std::string R::*p) { return base::ReadJsonString(v, place, &(rec->*p)); },
          [&](bool R::*p) { return base::ReadJsonBool(v, place, &(rec->*p)); },
          [&](int64_t R::*p) { return base::ReadJsonInt64(v, place, &(rec->*p)); },
          [&](base::Instant R::*p) -> Status {
            if (v.is_null()) return OkStatus();
            if (!v.is_string()) return base::JsonTypeError(v, place, "time");
            const auto& s = v.get_ref<const std::string&>();
            auto t = base::Instant::ParseRFC3339(s);
            if (!t) return Error("parsing time " + base::Quote(s) + " as RFC 3339");
            rec->*p = *t;
            return OkStatus();
          },
          [&](std::vector<std::string> R::*p) { return base::ReadJsonStrings(v, place, &(rec->*p)); },
          [&](RawMember<R> raw) -> Status {
            // Any value is accepted as it stands.
            rec->*raw.field = base::DumpJson(v);
            return OkStatus();
          },
          [&](ProgressMember<R> progress) -> Status {
            std::optional<RegisterProgress>& out = rec->*progress.field;
            if (v.is_null()) {
              out.reset();
              return OkStatus();
            }
            if (!v.is_object()) return base::JsonTypeError(v, place, Record<RegisterProgress>::kName);
            if (!out) out.emplace();
            return Apply(v, &*out);
          },
      },
      m.field);
}

template <class R>
Status Apply(const Json& v, R* rec) {
  return base::ReadJsonObject(v, {.wording = base::TypeErrorWording::kPlain}, Record<R>::kName,
                              std::span<const Member<R>>(Record<R>::kMembers),
                              [rec](const Member<R>& m, const Json& value) { return Set(value, m, rec); });
}

template <class R>
Status Decode(std::string_view json, R* rec) {
  auto parsed = base::ParseJson(json, {.max_depth = kMaxDepth, .target = base::JsonTarget::kRecord});
  if (!parsed.ok()) return std::move(parsed).error();
  return Apply(*parsed, rec);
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

Response OkResponse(std::string data) {
  Response r;
  r.ok = true;
  r.done = true;
  r.data = std::move(data);
  return r;
}

Response FailResponse(std::string error) {
  Response r;
  r.done = true;
  r.error = std::move(error);
  return r;
}

Response ProgressResponse(RegisterProgress progress) {
  Response r;
  r.progress = std::move(progress);
  return r;
}

Response InvalidRequestResponse() { return FailResponse("invalid request"); }

}  // namespace qovi::ipc
