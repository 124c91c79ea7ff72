#include "internal/config/config.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/sys/fs.h"

namespace qovi::config {
namespace {

// The record's members in file order. Encoding and decoding both walk this
// table, so the order and the names live in one place.
using FieldPtr = std::variant<bool Config::*, std::string Config::*, int64_t Config::*,
                              base::Instant Config::*>;
struct Member {
  std::string_view name;
  FieldPtr field;
  std::string_view go_type;  // the type named in decoding errors
};

const std::array<Member, 12> kMembers = {{
    {"registered", &Config::registered, "bool"},
    {"org_id", &Config::org_id, "string"},
    {"org_name", &Config::org_name, "string"},
    {"device_id", &Config::device_id, "string"},
    {"device_name", &Config::device_name, "string"},
    {"access_token", &Config::access_token, "string"},
    {"registered_at", &Config::registered_at, "time.Time"},
    {"paused", &Config::paused, "bool"},
    {"events_today", &Config::events_today, "int64"},
    {"last_sync", &Config::last_sync, "time.Time"},
    {"collectors_running", &Config::collectors_running, "bool"},
    {"server", &Config::server, "string"},
}};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

const Member* FindMember(std::string_view key) {
  for (const Member& m : kMembers) {
    if (m.name == key) return &m;
  }
  // Then without case, as every reader of the system's JSON matches names.
  for (const Member& m : kMembers) {
    if (base::JsonKeyMatches(key, m.name)) return &m;
  }
  return nullptr;
}

// One scalar JSON value as the parser reports it.
struct Scalar {
  nlohmann::json::value_t kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string text;  // the string, or a number's literal
};

Error TypeError(std::string_view value, const Member& m) {
  return base::JsonFieldTypeError(value, "Config", m.name, m.go_type);
}

// The parser's message without its exception tag and without the text it
// last read: that can be a piece of the access token, and the error ends up
// in the agent's log.
std::string SyntaxMessage(std::string_view what) {
  std::string msg = base::JsonExceptionText(what);
  constexpr std::string_view kRead = "; last read: '";
  if (size_t read = msg.find(kRead); read != msg.npos) {
    size_t expected = msg.rfind("'; expected ");
    if (expected != msg.npos && expected >= read + kRead.size()) {
      msg.erase(read, expected + 1 - read);
    } else {
      msg.erase(read);
    }
  }
  return msg;
}

// Walks the parser's events over the whole document. The first type error is
// kept and reported only when the document is valid JSON, so a syntax error
// anywhere wins, as it does for the record's other readers.
class Decoder final : public nlohmann::json_sax<nlohmann::json> {
  using Kind = nlohmann::json::value_t;

 public:
  bool null() override { return Value(Scalar{Kind::null}); }
  bool boolean(bool v) override {
    Scalar s{Kind::boolean};
    s.b = v;
    return Value(s);
  }
  bool number_integer(number_integer_t v) override {
    Scalar s{Kind::number_integer};
    s.i = v;
    return Value(s);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Scalar s{Kind::number_unsigned};
    s.u = v;
    return Value(s);
  }
  bool number_float(number_float_t, const string_t& literal) override {
    Scalar s{Kind::number_float};
    s.text = literal;
    return Value(s);
  }
  bool string(string_t& v) override {
    Scalar s{Kind::string};
    s.text = std::move(v);
    return Value(s);
  }
  bool binary(binary_t&) override { return Value(Scalar{Kind::null}); }  // never in JSON text

  bool start_object(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
    } else if (!in_root_) {
      in_root_ = true;  // the document's object; strict parsing allows nothing after it
    } else {
      Compound("object");
    }
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) {
      --skip_;
    } else {
      in_root_ = false;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
    } else if (!in_root_) {
      TopLevel("array");
      skip_ = 1;
    } else {
      Compound("array");
    }
    return true;
  }
  bool end_array() override {
    if (skip_ > 0) --skip_;
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ == 0) member_ = FindMember(k);
    return true;
  }

  // Syntax errors come back from ParseJsonEvents instead.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  Result<Config> Finish() && {
    if (type_) return *std::move(type_);
    return std::move(cfg_);
  }

 private:
  bool Value(const Scalar& v) {
    if (skip_ > 0) return true;
    if (!in_root_) {
      // A document that is just null leaves the record as it is.
      if (v.kind != Kind::null) TopLevel(base::JsonKind(v.kind));
      return true;
    }
    if (member_ != nullptr) Store(*member_, v);
    return true;
  }

  // An object or array as a member's value: a type error for a known member;
  // its contents are passed over either way.
  void Compound(std::string_view kind) {
    if (member_ != nullptr) {
      if (std::holds_alternative<base::Instant Config::*>(member_->field)) {
        Fail(Error("Time.UnmarshalJSON: input is not a JSON string"));
      } else {
        Fail(TypeError(kind, *member_));
      }
    }
    skip_ = 1;
  }

  void TopLevel(std::string_view kind) {
    Fail(base::JsonValueTypeError(kind, "config.Config"));
  }

  void Fail(Error err) {
    if (!type_) type_ = std::move(err);
  }

  void Store(const Member& m, const Scalar& v) {
    if (v.kind == Kind::null) return;  // null leaves a member unchanged
    std::visit(Overloaded{
                   [&](bool Config::*p) {
                     if (v.kind == Kind::boolean) {
                       cfg_.*p = v.b;
                     } else {
                       Fail(TypeError(base::JsonKind(v.kind), m));
                     }
                   },
                   [&](std::string Config::*p) {
                     if (v.kind == Kind::string) {
                       cfg_.*p = v.text;
                     } else {
                       Fail(TypeError(base::JsonKind(v.kind), m));
                     }
                   },
                   [&](int64_t Config::*p) {
                     switch (v.kind) {
                       case Kind::number_integer:
                         cfg_.*p = v.i;
                         break;
                       case Kind::number_unsigned:  // the parser's form of every value >= 0
                         if (v.u <= static_cast<uint64_t>(INT64_MAX)) {
                           cfg_.*p = static_cast<int64_t>(v.u);
                         } else {
                           Fail(TypeError("number " + std::to_string(v.u), m));
                         }
                         break;
                       case Kind::number_float:  // a fraction, an exponent, or beyond any range
                         Fail(TypeError("number " + v.text, m));
                         break;
                       default:
                         Fail(TypeError(base::JsonKind(v.kind), m));
                     }
                   },
                   [&](base::Instant Config::*p) {
                     if (v.kind != Kind::string) {
                       Fail(Error("Time.UnmarshalJSON: input is not a JSON string"));
                       return;
                     }
                     if (auto t = base::Instant::ParseRFC3339(v.text)) {
                       cfg_.*p = *t;
                     } else {
                       Fail(Error("parsing time " + base::Quote(v.text) +
                                  " as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time"));
                     }
                   },
               },
               m.field);
  }

  Config cfg_;
  bool in_root_ = false;            // inside the top-level object, at member level
  int skip_ = 0;                    // nesting depth of a value being passed over
  const Member* member_ = nullptr;  // the member whose value comes next
  std::optional<Error> type_;
};

// An instant that RFC 3339 cannot express would make a file that no reader
// accepts, so the record is refused instead of written.
std::optional<Error> CheckEncodable(const base::Instant& t) {
  const std::string prefix = "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: ";
  const int64_t year = t.ToCivil().year;
  if (year < 0 || year > 9999) return Error(prefix + "year outside of range [0,9999]");
  if (std::abs(static_cast<int64_t>(t.OffsetSeconds())) >= 24 * 3600) {
    return Error(prefix + "timezone hour outside of range [0,23]");
  }
  return std::nullopt;
}

}  // namespace

Layout::Layout(const sys::Host& host, std::string root) : host_(&host), root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

bool Layout::IsPrivileged() const { return host_->EffectiveUid() == 0; }

std::string Layout::Dir() const { return IsPrivileged() ? SystemPath(kSystemDir) : UserDir(); }

std::string Layout::UserDir() const {
  // An unset home is not an error: the directory is then relative to the
  // working directory.
  const std::string home = host_->HomeDir().value_or("");
  return sys::JoinPath({home, ".qovi"});
}

std::string Layout::Path() const { return sys::JoinPath({Dir(), "config.json"}); }
std::string Layout::StateDir() const { return sys::JoinPath({Dir(), "state"}); }
std::string Layout::AdminTokenPath() const { return sys::JoinPath({Dir(), "admin.token"}); }
std::string Layout::SocketPath() const {
  return sys::JoinPath({SystemPath(kSystemDir), "qovi.sock"});
}
std::string Layout::LegacyPath() const { return sys::JoinPath({UserDir(), "config.json"}); }
std::string Layout::LegacySocketPath() const { return sys::JoinPath({UserDir(), "qovi.sock"}); }
std::string Layout::LegacyPIDPath() const { return sys::JoinPath({UserDir(), "agent.pid"}); }

std::string Layout::SystemPath(std::string_view absolute) const {
  std::string path = root_;
  path += absolute;
  return path;
}

Status Layout::PrepareSystemDir() const {
  const std::string dir = SystemPath(kSystemDir);
  QOVI_RETURN_IF_ERROR(sys::MkdirAll(dir, 0755));
  return sys::Chmod(dir, 0755);
}

std::string EncodeConfig(const Config& cfg) {
  std::string out;
  base::JsonWriter w(&out, 2);
  w.BeginObject();
  for (const Member& m : kMembers) {
    std::visit(Overloaded{
                   [&](bool Config::*p) {
                     w.Key(m.name);
                     w.Bool(cfg.*p);
                   },
                   [&](std::string Config::*p) {
                     if ((cfg.*p).empty()) return;
                     w.Key(m.name);
                     w.String(cfg.*p);
                   },
                   [&](int64_t Config::*p) {
                     w.Key(m.name);
                     w.Int(cfg.*p);
                   },
                   [&](base::Instant Config::*p) {
                     w.Key(m.name);
                     w.String((cfg.*p).RFC3339Nano());
                   },
               },
               m.field);
  }
  w.EndObject();
  return out;
}

Result<Config> DecodeConfig(std::string_view json) {
  Decoder decoder;
  try {
    Status parsed = base::ParseJsonEvents(json, base::JsonTarget::kRecord, &decoder);
    if (!parsed.ok()) return Error(SyntaxMessage(parsed.error().message()));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return std::move(decoder).Finish();
}

Result<Config> Load(const Layout& layout) {
  Result<std::string> data = sys::ReadFile(layout.Path());
  if (!data.ok()) {
    if (data.error().IsNotFound()) return Config{};
    return Wrap("reading config", data.error());
  }
  Result<Config> cfg = DecodeConfig(*data);
  if (!cfg.ok()) return Wrap("parsing config", cfg.error());
  return cfg;
}

Status Config::Save(const Layout& layout) const {
  if (Status s = sys::MkdirAll(layout.Dir(), 0700); !s.ok()) {
    return Wrap("creating config dir", s.error());
  }
  for (const base::Instant* t : {&registered_at, &last_sync}) {
    if (std::optional<Error> err = CheckEncodable(*t)) return Wrap("marshaling config", *err);
  }
  // Replaced, never rewritten in place: a crash halfway through an in-place
  // write would leave a record that stops the agent from ever starting again.
  if (Status s = sys::WriteFileAtomic(layout.Path(), EncodeConfig(*this), 0600,
                                      {.keep_existing_mode = true});
      !s.ok()) {
    return Wrap("writing config", s.error());
  }
  return OkStatus();
}

Status RestrictToAdmins(const std::string& path) { return sys::Chmod(path, 0600); }

Status AllowLocalUsers(const std::string& path) { return sys::Chmod(path, 0666); }

std::string DeviceName(const sys::Host& host) {
  std::optional<std::string> name = host.HostName();
  if (!name || name->empty()) return "unknown";
  return *name;
}

std::string OSInfo() {
  // The agent is built for macOS on x86-64; the words are those its peers
  // and the status report use, whatever machine compiled it.
  return "darwin/amd64";
}

}  // namespace qovi::config
