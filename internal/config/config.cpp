#include "internal/config/config.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/json_read.h"
#include "internal/base/json_record.h"
#include "internal/sys/fs.h"

// The record's members in file order. Encoding and decoding both walk this
// table, so the order and the names live in one place. Its readers word
// errors "json: cannot unmarshal <kind> into Go struct field <record>.<member>
// of type <type>", quote a number that is not an int64 ("number 1.5") and
// read instants as RFC 3339 text ('parsing time "<text>" as
// "2006-01-02T15:04:05Z07:00": ...' when it is not).
namespace qovi::base {

template <>
struct JsonRecord<config::Config> {
  using R = config::Config;
  static constexpr std::string_view kName = "Config";
  static constexpr std::string_view kType = "config.Config";
  static constexpr JsonRecordRules kRules{.number_in_int_errors = true, .time_errors = JsonTimeErrors::kGo};
  static inline const JsonMember<R> kMembers[] = {
      {"registered", &R::registered},
      {"org_id", &R::org_id, JsonOmit::kWhenEmpty},
      {"org_name", &R::org_name, JsonOmit::kWhenEmpty},
      {"device_id", &R::device_id, JsonOmit::kWhenEmpty},
      {"device_name", &R::device_name, JsonOmit::kWhenEmpty},
      {"access_token", &R::access_token, JsonOmit::kWhenEmpty},
      {"registered_at", &R::registered_at},
      {"paused", &R::paused},
      {"events_today", &R::events_today},
      {"last_sync", &R::last_sync},
      {"collectors_running", &R::collectors_running},
      {"server", &R::server, JsonOmit::kWhenEmpty},
  };
};

}  // namespace qovi::base

namespace qovi::config {
namespace {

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

std::string EncodeConfig(const Config& cfg) { return base::EncodeJsonRecord(cfg, 2); }

Result<Config> DecodeConfig(std::string_view json) {
  // The whole document is parsed before any member is read, so a syntax
  // error anywhere wins over a type error, as it does for the record's
  // other readers.
  Config cfg;
  try {
    Result<base::OrderedJson> parsed =
        base::ParseJson(json, {.target = base::JsonTarget::kRecord, .keep_float_literals = true});
    if (!parsed.ok()) return Error(SyntaxMessage(parsed.error().message()));
    QOVI_RETURN_IF_ERROR(base::ReadJsonRecord(*parsed, &cfg));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return cfg;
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
