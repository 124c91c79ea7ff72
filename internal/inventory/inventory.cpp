/*
 * Turns listings of applications, the kernel release, launchd services, local users and listening
 * ports into Items keyed per kind. Each snapshot is compared with the fingerprints and field JSON
 * stored from the previous run. Collect fills a Snapshot from injectable sources, and collectOS
 * runs launchctl, dscl and lsof through the command runner, with the parse functions turning their
 * text into Items. Tracker::Run walks each known kind and emits change documents for added,
 * removed and changed keys, then full state documents once a day has passed, and rewrites the
 * state file. NewTracker loads that file, so a Tracker must come from it before Run.
 */
#include "internal/inventory/inventory.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/base/net.h"
#include "internal/base/strings.h"
#include "internal/hostinfo/hostinfo.h"
#include "internal/metrics/software.h"
#include "internal/sys/fs.h"

namespace qovi::inventory {
namespace {

using telemetry::Value;

// The state file's name inside the directory given to NewTracker.
constexpr char kStateFile[] = "inventory.json";
// A full report is due once this many seconds have passed; Run compares in nanoseconds, 86400 ×
// 1000000000.
constexpr int64_t kFullEvery = 86400;  // seconds
// Reads of the state file are capped at 64 << 20 = 67,108,864 bytes.
constexpr size_t kMaxStateFile = 64 << 20;

// Per-kind event vocabulary: category, the actions for added, removed and changed items, and
// event.type for additions and removals. Changes always use type change.
struct KindRow {
  const char* kind;
  const char* category;
  const char* added;
  const char* removed;
  const char* changed;
  const char* add_type;
  const char* remove_type;
};

// Only kinds listed here are compared, stored or reported; Run skips any other kind. The kernel
// row uses change as its type for additions and removals too.
constexpr KindRow kKinds[] = {
    {"package", "package", "package-installed", "package-removed", "package-updated", "installation", "deletion"},
    {"service", "configuration", "service-added", "service-removed", "service-changed", "creation", "deletion"},
    {"user", "iam", "user-added", "user-removed", "user-changed", "creation", "deletion"},
    {"port", "network", "port-opened", "port-closed", "port-changed", "creation", "deletion"},
    {"kernel", "host", "kernel-installed", "kernel-removed", "kernel-changed", "change", "change"},
};

// Linear lookup of a kind's row; nullptr marks an unknown kind.
const KindRow* RowOf(std::string_view kind) {
  for (const KindRow& row : kKinds) {
    if (kind == row.kind) return &row;
  }
  return nullptr;
}

using FieldMap = std::map<std::string, Value>;

// A field's value in its plain form: text as it is, integers in decimal,
// booleans as true or false.
std::string Plain(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return std::string(v.text());
    case Value::Kind::kInt:
      return std::to_string(v.int_value());
    case Value::Kind::kUint:
      return std::to_string(v.uint_value());
    case Value::Kind::kBool:
      return v.bool_value() ? "true" : "false";
    // Other kinds fall back to their JSON encoding; an encoding failure is not reported.
    default: {
      std::string out;
      (void)v.EncodeJson(&out);
      return out;
    }
  }
}

// The fields as one compact JSON object, keys sorted, empty texts kept.
std::string FieldsJson(const FieldMap& fields) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  for (const auto& [name, value] : fields) {
    w.Key(name);
    std::string json;
    // A value that fails to encode is written as null, so the object stays valid JSON.
    if (value.EncodeJson(&json).ok()) {
      w.Raw(json);
    } else {
      w.Null();
    }
  }
  w.EndObject();
  return out;
}

// Stored fields read back: numbers come back as floating-point numbers.
FieldMap DecodeFields(const std::string& json) {
  FieldMap out;
  // Parsing with exceptions off yields a discarded value on bad input. Bad JSON, an empty text or
  // a non-object gives an empty map.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  // Only strings, numbers and booleans are kept; nulls, arrays and objects are dropped.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (v.is_string()) {
      out[it.key()] = Value(v.get<std::string>());
    } else if (v.is_number()) {
      out[it.key()] = Value(v.get<double>());
    } else if (v.is_boolean()) {
      out[it.key()] = Value(v.get<bool>());
    }
  }
  return out;
}

// Sets each field under prefix + name; with prefix qovi.change.previous., package.version lands at
// qovi.change.previous.package.version.
void SetAll(telemetry::Doc& d, std::string_view prefix, const FieldMap& fields) {
  for (const auto& [name, value] : fields) d.Set(std::string(prefix) + name, value);
}

telemetry::Doc changeDoc(const std::string& key, const FieldMap& fields, const char* category, const char* type,
                         const char* action, const FieldMap& previous, const base::Instant& now) {
  telemetry::Doc d = telemetry::New("event", "qovi.inventory.change", now);
  d.Set("event.category", category);
  d.Set("event.type", type);
  d.Set("event.action", action);
  SetAll(d, "", fields);
  SetAll(d, "qovi.change.previous.", previous);
  d.Set("message", std::string(action) + ": " + key);
  return d;
}

}  // namespace

// Joins name=plain;, one per field in std::map's sorted order, so equal fields give equal text; a
// field server.port of 80 becomes server.port=80;. The SHA-256 hex of that text is cut to 16
// characters, and kind and key take no part.
std::string Item::fingerprint() const {
  std::string text;
  for (const auto& [name, value] : fields) {
    text += name;
    text += '=';
    text += Plain(value);
    text += ';';
  }
  return base::HexEncode(base::Sha256(text)).substr(0, 16);
}

Item portItem(std::string_view transport, std::string_view address, int64_t port, std::string_view command,
              int64_t pid) {
  Item item;
  item.kind = "port";
  item.fields["network.transport"] = Value(transport);
  item.fields["server.ip"] = Value(address);
  item.fields["server.port"] = Value(port);
  if (!command.empty()) item.fields["process.name"] = Value(command);
  if (pid > 0) item.fields["process.pid"] = Value(pid);
  item.key = std::string(transport) + "/" + std::string(address) + ":" + std::to_string(port) + "/" +
             std::string(command);
  return item;
}

std::vector<Item> parseLaunchctlList(std::string_view output) {
  std::vector<Item> items;
  std::vector<std::string_view> lines = base::Split(output, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> words = base::Fields(lines[i]);
    if (words.size() <= 2) continue;
    Item item{"service", std::string(words[2]), {}};
    item.fields["service.name"] = Value(words[2]);
    item.fields["service.type"] = Value("launchd");
    items.push_back(std::move(item));
  }
  return items;
}

std::set<std::string> parseGroupMembership(std::string_view output) {
  std::set<std::string> admins;
  // The words after the 16-character GroupMembership: marker are the admins; without the marker
  // nobody counts as admin.
  const size_t at = output.find("GroupMembership:");
  if (at == std::string_view::npos) return admins;
  for (std::string_view name : base::Fields(output.substr(at + 16))) admins.emplace(name);
  return admins;
}

// A line must hold exactly a name and a numeric ID, and only ID 0 or IDs above 499 are kept. So
// _www 70, nobody -2, bob 502 extra and carol x are all dropped.
std::vector<Item> parseDsclUsers(std::string_view output, const std::set<std::string>& admins) {
  std::vector<Item> items;
  for (std::string_view line : base::Split(output, "\n")) {
    const std::vector<std::string_view> words = base::Fields(line);
    if (words.size() != 2) continue;
    const std::optional<int64_t> id = base::ParseInt(words[1]);
    if (!id.has_value() || !(*id == 0 || *id > 499)) continue;
    const std::string name(words[0]);
    Item item{"user", name, {}};
    item.fields["user.name"] = Value(name);
    // user.id keeps the ID as the text that appeared in the output.
    item.fields["user.id"] = Value(words[1]);
    item.fields["qovi.user.admin"] = Value(admins.count(name) != 0);
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<Item> parseLsofListen(std::string_view output, std::string_view transport) {
  std::vector<Item> items;
  std::set<std::string> seen;
  std::vector<std::string_view> lines = base::Split(output, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> words = base::Fields(lines[i]);
    if (words.size() < 9) continue;
    const std::string_view command = words[0], pid = words[1], type = words[4], name = words[8];
    // A NAME holding -> is a connected socket rather than a listener.
    if (name.find("->") != std::string_view::npos) continue;
    std::optional<base::HostPort> split = base::SplitHostPort(name);
    if (!split.has_value()) continue;
    std::string address(split->host);
    // A wildcard host becomes the any-address of the socket's family: :: for IPv6, otherwise
    // 0.0.0.0.
    if (address == "*") address = type == "IPv6" ? "::" : "0.0.0.0";
    // A port or pid that is not a number reads as 0. So *:* gives port 0, and a pid of - leaves
    // process.pid out.
    Item item = portItem(transport, address, base::ParseInt(split->port).value_or(0), command,
                         base::ParseInt(pid).value_or(0));
    // Only the first item per key is kept, so of two workers on *:80 the first pid stays.
    if (seen.insert(item.key).second) items.push_back(std::move(item));
  }
  return items;
}

// A failed launchctl or user listing leaves its kind absent. A failed admin lookup only makes
// every user non-admin. The port kind is always set, and it is empty when both lsof runs fail.
void collectOS(sys::CommandRunner& runner, Snapshot* snapshot, std::stop_token stop) {
  const sys::CommandOptions options{.stop = stop};
  if (std::optional<std::string> out = runner.Output({"launchctl", "list"}, options)) {
    (*snapshot)["service"] = parseLaunchctlList(*out);
  }
  std::set<std::string> admins;
  if (std::optional<std::string> out = runner.Output({"dscl", ".", "-read", "/Groups/admin", "GroupMembership"}, options)) {
    admins = parseGroupMembership(*out);
  }
  if (std::optional<std::string> out = runner.Output({"dscl", ".", "-list", "/Users", "UniqueID"}, options)) {
    (*snapshot)["user"] = parseDsclUsers(*out, admins);
  }
  const std::string tcp = runner.Output({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"}, options).value_or("");
  const std::string udp = runner.Output({"lsof", "-nP", "-iUDP"}, options).value_or("");
  std::vector<Item> ports = parseLsofListen(tcp, "tcp");
  // UDP items follow the TCP ones; the transport in the key keeps the two apart.
  for (Item& item : parseLsofListen(udp, "udp")) ports.push_back(std::move(item));
  (*snapshot)["port"] = std::move(ports);
}

// Packages come first. With no applications the package kind is left out rather than set empty.
// The kernel item has the fixed key kernel and exists only when os.kernel is a non-empty text.
Snapshot Collect(const Sources& sources, std::stop_token stop) {
  Snapshot snapshot;
  const std::vector<metrics::SoftwareInfo> apps =
      sources.software ? sources.software() : metrics::AllSoftware(metrics::ReaderEnv{}, stop);
  if (!apps.empty()) {
    std::vector<Item>& packages = snapshot["package"];
    for (const metrics::SoftwareInfo& app : apps) {
      Item item{"package", app.name, {}};
      item.fields["package.name"] = Value(app.name);
      item.fields["package.version"] = Value(app.version);
      if (!app.vendor.empty()) item.fields["qovi.package.vendor"] = Value(app.vendor);
      if (!app.install_date.empty()) item.fields["package.installed"] = Value(app.install_date);
      packages.push_back(std::move(item));
    }
  }
  // An empty host_fields function selects hostinfo::Fields with default sources, also bound to
  // stop.
  const telemetry::HostFields host = sources.host_fields ? sources.host_fields() : hostinfo::Fields(hostinfo::Sources{}, stop);
  if (auto it = host.find("os.kernel"); it != host.end() && it->second.is_text() && !it->second.text().empty()) {
    Item item{"kernel", "kernel", {}};
    item.fields["host.os.kernel"] = it->second;
    snapshot["kernel"].push_back(std::move(item));
  }
  // sources.runner is dereferenced, so it must not be null.
  collectOS(*sources.runner, &snapshot, stop);
  return snapshot;
}

// An unreadable file, bad JSON or a non-object returns a tracker without state, and its first Run
// reports the full inventory.
Tracker NewTracker(const std::string& state_dir) {
  Tracker t;
  t.path_ = state_dir + "/" + kStateFile;
  Result<std::string> data = sys::ReadFile(t.path_, kMaxStateFile);
  if (!data.ok()) return t;
  nlohmann::json j = nlohmann::json::parse(base::SanitizeUtf8(*data), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return t;
  // Copies kind → key → string maps, skipping non-object kinds and non-string entries.
  auto read_maps = [](const nlohmann::json& v, std::map<std::string, std::map<std::string, std::string>>* out) {
    for (auto kind = v.begin(); kind != v.end(); ++kind) {
      if (!kind->is_object()) continue;
      auto& keys = (*out)[kind.key()];
      for (auto key = kind->begin(); key != kind->end(); ++key) {
        if (key->is_string()) keys[key.key()] = key->get<std::string>();
      }
    }
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A last_full that fails to parse leaves last_full_ at its default.
    if (base::JsonKeyMatches(it.key(), "last_full") && it->is_string()) {
      if (auto when = base::Instant::ParseRFC3339(it->get<std::string>())) t.last_full_ = *when;
    } else if (base::JsonKeyMatches(it.key(), "items") && it->is_object()) {
      // Only an items object counts as stored state; a fields object alone does not.
      t.has_items_ = true;
      read_maps(*it, &t.items_);
    } else if (base::JsonKeyMatches(it.key(), "fields") && it->is_object()) {
      read_maps(*it, &t.fields_);
    }
  }
  return t;
}

std::vector<telemetry::Doc> Tracker::Run(const Snapshot& snapshot, const base::Instant& now) {
  std::vector<telemetry::Doc> changes;
  // Without stored items, every kind is recorded fresh with no change documents, and the full
  // inventory is reported below.
  const bool had_state = has_items_;
  if (!had_state) {
    items_.clear();
    fields_.clear();
    has_items_ = true;
  }
  for (const auto& [kind, list] : snapshot) {
    const KindRow* row = RowOf(kind);
    // Unknown kinds are neither compared nor stored.
    if (row == nullptr) continue;
    std::map<std::string, const Item*> current;
    for (const Item& item : list) current[item.key] = &item;
    auto stored = items_.find(kind);
    // A kind first seen while other state exists is only recorded; there is nothing to compare it
    // with, so no additions are reported.
    if (had_state && stored != items_.end()) {
      // fields_[kind] and stored_fields[key] create empty entries when missing, and an empty JSON
      // text decodes to an empty previous map.
      std::map<std::string, std::string>& stored_fields = fields_[kind];
      for (const auto& [key, item] : current) {
        auto was = stored->second.find(key);
        if (was == stored->second.end()) {
          changes.push_back(changeDoc(key, item->fields, row->category, row->add_type, row->added, {}, now));
        } else if (was->second != item->fingerprint()) {
          changes.push_back(changeDoc(key, item->fields, row->category, "change", row->changed,
                                      DecodeFields(stored_fields[key]), now));
        }
      }
      // Keys stored but absent from the current listing are removals, described by their stored
      // fields.
      for (const auto& [key, fingerprint] : stored->second) {
        if (current.count(key) != 0) continue;
        changes.push_back(changeDoc(key, DecodeFields(stored_fields[key]), row->category, row->remove_type,
                                    row->removed, {}, now));
      }
    }
    // The kind's stored listing is replaced by the current one, so the next run compares against
    // this snapshot. Kinds missing from the snapshot keep their old state.
    std::map<std::string, std::string>& fps = items_[kind];
    std::map<std::string, std::string>& jsons = fields_[kind];
    fps.clear();
    jsons.clear();
    for (const auto& [key, item] : current) {
      fps[key] = item->fingerprint();
      jsons[key] = FieldsJson(item->fields);
    }
  }
  // Due on the first run, or once at least 86400 s have passed, so exactly 86400 s counts. State
  // documents come after the change documents.
  if (!had_state || now.NanosSince(last_full_) >= kFullEvery * 1000000000) {
    for (const auto& [kind, list] : snapshot) {
      if (RowOf(kind) == nullptr) continue;
      for (const Item& item : list) {
        telemetry::Doc d = telemetry::New("state", "qovi.inventory." + kind, now);
        SetAll(d, "", item.fields);
        changes.push_back(std::move(d));
      }
    }
    // last_full_ moves only when a full report is made.
    last_full_ = now;
  }
  // Saved on every run, even when nothing changed.
  save();
  return changes;
}

// Writes last_full as RFC 3339 and the two maps as nested objects of strings, the layout
// NewTracker reads back.
void Tracker::save() const {
  std::string out;
  base::JsonWriter w(&out);
  auto write_maps = [&w](const std::map<std::string, std::map<std::string, std::string>>& maps) {
    w.BeginObject();
    for (const auto& [kind, keys] : maps) {
      w.Key(kind);
      w.BeginObject();
      for (const auto& [key, text] : keys) {
        w.Key(key);
        w.String(text);
      }
      w.EndObject();
    }
    w.EndObject();
  };
  w.BeginObject();
  w.Key("last_full");
  w.String(last_full_.RFC3339Nano());
  w.Key("items");
  write_maps(items_);
  w.Key("fields");
  write_maps(fields_);
  w.EndObject();
  // Creates the parent directory with mode 0700, then replaces the file atomically with mode 0600;
  // errors from both are ignored.
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos) (void)sys::MkdirAll(path_.substr(0, slash), 0700);
  (void)sys::WriteFileAtomic(path_, out, 0600);
}

}  // namespace qovi::inventory
