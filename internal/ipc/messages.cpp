#include "internal/ipc/messages.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/strings.h"

namespace qovi::ipc {

Error ErrAdminRequired() { return Error(std::string(kAdminRequiredText)); }

namespace {

using Json = base::OrderedJson;
using base::JsonWriter;

// ---------------------------------------------------------------------------
// Encoding

void WriteInstant(JsonWriter& w, std::string_view key, const base::Instant& t) {
  w.Key(key);
  w.String(t.RFC3339Nano());
}

void WriteString(JsonWriter& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}

void WriteStringIfSet(JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) WriteString(w, key, v);
}

void WriteStrings(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key);
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void Write(JsonWriter& w, const RegisterProgress& v) {
  w.BeginObject();
  w.Key("step");
  w.Int(v.step);
  w.Key("total");
  w.Int(v.total);
  WriteString(w, "step_name", v.step_name);
  WriteString(w, "status", v.status);
  WriteStringIfSet(w, "detail", v.detail);
  w.EndObject();
}

template <class T>
std::string Encode(const T& v) {
  std::string out;
  JsonWriter w(&out);
  Write(w, v);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

// Nesting deeper than this is refused (no message of the protocol nests
// more than a few levels); it also keeps re-encoding a raw member from
// recursing without bound.
constexpr int kMaxDepth = 1000;

struct Raw {
  std::string* out;
};

struct Nested {
  std::optional<RegisterProgress>* out;
};

using Target = std::variant<std::string*, bool*, int64_t*, base::Instant*,
                            std::vector<std::string>*, Raw, Nested>;

struct Member {
  std::string_view name;
  Target target;
};

Status Apply(const Json& v, std::string_view type, std::span<const Member> members);
std::span<const Member> ProgressMembers(RegisterProgress* p, std::array<Member, 5>& storage);

Status Set(const Json& v, std::string_view type, const Member& m) {
  struct Visitor {
    const Json& v;
    base::JsonPlace place;

    Status operator()(std::string* out) const { return base::ReadJsonString(v, place, out); }
    Status operator()(bool* out) const { return base::ReadJsonBool(v, place, out); }
    Status operator()(int64_t* out) const { return base::ReadJsonInt64(v, place, out); }
    Status operator()(base::Instant* out) const {
      if (v.is_null()) return OkStatus();
      if (!v.is_string()) return base::JsonTypeError(v, place, "time");
      const auto& s = v.get_ref<const std::string&>();
      auto t = base::Instant::ParseRFC3339(s);
      if (!t) return Error("parsing time " + base::Quote(s) + " as RFC 3339");
      *out = *t;
      return OkStatus();
    }
    Status operator()(std::vector<std::string>* out) const {
      return base::ReadJsonStrings(v, place, out);
    }
    Status operator()(Raw raw) const {
      // Any value is accepted as it stands; it is decoded later, into the
      // record that the method expects.
      *raw.out = v.dump();
      return OkStatus();
    }
    Status operator()(Nested nested) const {
      if (v.is_null()) {
        nested.out->reset();
        return OkStatus();
      }
      if (!v.is_object()) return base::JsonTypeError(v, place, "RegisterProgress");
      if (!nested.out->has_value()) nested.out->emplace();
      std::array<Member, 5> storage;
      return Apply(v, "RegisterProgress", ProgressMembers(&**nested.out, storage));
    }
  };
  // Errors name the record and the member, without the Go wording.
  return std::visit(Visitor{v, {type, m.name, base::TypeErrorWording::kPlain}}, m.target);
}

Status Apply(const Json& v, std::string_view type, std::span<const Member> members) {
  return base::ReadJsonObject(v, {.wording = base::TypeErrorWording::kPlain}, type, members,
                              [type](const Member& m, const Json& value) { return Set(value, type, m); });
}

std::span<const Member> ProgressMembers(RegisterProgress* p, std::array<Member, 5>& storage) {
  storage = {{{"step", &p->step},
              {"total", &p->total},
              {"step_name", &p->step_name},
              {"status", &p->status},
              {"detail", &p->detail}}};
  return storage;
}

Status Decode(std::string_view json, std::string_view type, std::span<const Member> members) {
  auto parsed = base::ParseJson(json, {.max_depth = kMaxDepth, .keep_other_exception_tags = true});
  if (!parsed.ok()) return std::move(parsed).error();
  return Apply(*parsed, type, members);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string ToJson(const RegisterProgress& v) { return Encode(v); }

std::string ToJson(const PauseRequest& v) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("paused");
  w.Bool(v.paused);
  w.EndObject();
  return out;
}

std::string ToJson(const RegisterRequest& v) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  WriteString(w, "org_id", v.org_id);
  WriteString(w, "pin", v.pin);
  w.EndObject();
  return out;
}

std::string ToJson(const RegisterResult& v) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  WriteString(w, "org_id", v.org_id);
  WriteString(w, "org_name", v.org_name);
  WriteString(w, "device_id", v.device_id);
  w.EndObject();
  return out;
}

std::string ToJson(const LegacyConfig& v) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  WriteString(w, "org_id", v.org_id);
  WriteString(w, "org_name", v.org_name);
  WriteString(w, "device_id", v.device_id);
  WriteString(w, "access_token", v.access_token);
  WriteInstant(w, "registered_at", v.registered_at);
  w.EndObject();
  return out;
}

std::string ToJson(const AboutResponse& v) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  WriteString(w, "org_id", v.org_id);
  WriteString(w, "org_name", v.org_name);
  WriteString(w, "device_id", v.device_id);
  WriteString(w, "device_name", v.device_name);
  WriteString(w, "version", v.version);
  WriteString(w, "os", v.os);
  WriteString(w, "platform", v.platform);
  WriteInstant(w, "registered_at", v.registered_at);
  w.EndObject();
  return out;
}

std::string ToJson(const StatusResponse& v) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("registered");
  w.Bool(v.registered);
  w.Key("connected");
  w.Bool(v.connected);
  w.Key("paused");
  w.Bool(v.paused);
  WriteStringIfSet(w, "org_id", v.org_id);
  WriteStringIfSet(w, "org_name", v.org_name);
  WriteStringIfSet(w, "device_id", v.device_id);
  WriteStringIfSet(w, "device_name", v.device_name);
  WriteString(w, "os", v.os);
  WriteString(w, "platform", v.platform);
  WriteString(w, "version", v.version);
  WriteStrings(w, "collectors", v.collectors);
  w.Key("events_today");
  w.Int(v.events_today);
  WriteInstant(w, "last_sync", v.last_sync);
  WriteInstant(w, "registered_at", v.registered_at);
  w.Key("spool_bytes");
  w.Int(v.spool_bytes);
  w.Key("dropped");
  w.Int(v.dropped);
  WriteInstant(w, "last_delivered", v.last_delivered);
  WriteStringIfSet(w, "last_error", v.last_error);
  if (!v.health.empty()) WriteStrings(w, "health", v.health);
  w.EndObject();
  return out;
}

std::string ToJson(const Request& v) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  WriteString(w, "method", v.method);
  if (!v.params.empty()) {
    w.Key("params");
    w.Raw(v.params);
  }
  WriteStringIfSet(w, "admin_token", v.admin_token);
  w.EndObject();
  return out;
}

std::string ToJson(const Response& v) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("ok");
  w.Bool(v.ok);
  if (!v.data.empty()) {
    w.Key("data");
    w.Raw(v.data);
  }
  WriteStringIfSet(w, "error", v.error);
  if (v.progress) {
    w.Key("progress");
    Write(w, *v.progress);
  }
  w.Key("done");
  w.Bool(v.done);
  w.EndObject();
  return out;
}

// ---------------------------------------------------------------------------

Status DecodeJson(std::string_view json, RegisterProgress* out) {
  std::array<Member, 5> storage;
  return Decode(json, "RegisterProgress", ProgressMembers(out, storage));
}

Status DecodeJson(std::string_view json, PauseRequest* out) {
  const Member members[] = {{"paused", &out->paused}};
  return Decode(json, "PauseRequest", members);
}

Status DecodeJson(std::string_view json, RegisterRequest* out) {
  const Member members[] = {{"org_id", &out->org_id}, {"pin", &out->pin}};
  return Decode(json, "RegisterRequest", members);
}

Status DecodeJson(std::string_view json, RegisterResult* out) {
  const Member members[] = {
      {"org_id", &out->org_id}, {"org_name", &out->org_name}, {"device_id", &out->device_id}};
  return Decode(json, "RegisterResult", members);
}

Status DecodeJson(std::string_view json, LegacyConfig* out) {
  const Member members[] = {{"org_id", &out->org_id},
                            {"org_name", &out->org_name},
                            {"device_id", &out->device_id},
                            {"access_token", &out->access_token},
                            {"registered_at", &out->registered_at}};
  return Decode(json, "LegacyConfig", members);
}

Status DecodeJson(std::string_view json, AboutResponse* out) {
  const Member members[] = {{"org_id", &out->org_id},
                            {"org_name", &out->org_name},
                            {"device_id", &out->device_id},
                            {"device_name", &out->device_name},
                            {"version", &out->version},
                            {"os", &out->os},
                            {"platform", &out->platform},
                            {"registered_at", &out->registered_at}};
  return Decode(json, "AboutResponse", members);
}

Status DecodeJson(std::string_view json, StatusResponse* out) {
  const Member members[] = {{"registered", &out->registered},
                            {"connected", &out->connected},
                            {"paused", &out->paused},
                            {"org_id", &out->org_id},
                            {"org_name", &out->org_name},
                            {"device_id", &out->device_id},
                            {"device_name", &out->device_name},
                            {"os", &out->os},
                            {"platform", &out->platform},
                            {"version", &out->version},
                            {"collectors", &out->collectors},
                            {"events_today", &out->events_today},
                            {"last_sync", &out->last_sync},
                            {"registered_at", &out->registered_at},
                            {"spool_bytes", &out->spool_bytes},
                            {"dropped", &out->dropped},
                            {"last_delivered", &out->last_delivered},
                            {"last_error", &out->last_error},
                            {"health", &out->health}};
  return Decode(json, "StatusResponse", members);
}

Status DecodeJson(std::string_view json, Request* out) {
  const Member members[] = {
      {"method", &out->method}, {"params", Raw{&out->params}}, {"admin_token", &out->admin_token}};
  return Decode(json, "Request", members);
}

Status DecodeJson(std::string_view json, Response* out) {
  const Member members[] = {{"ok", &out->ok},
                            {"data", Raw{&out->data}},
                            {"error", &out->error},
                            {"progress", Nested{&out->progress}},
                            {"done", &out->done}};
  return Decode(json, "Response", members);
}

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
