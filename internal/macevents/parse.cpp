#include "internal/macevents/parse.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/instant.h"
#include "internal/base/json_read.h"
#include "internal/base/strings.h"

namespace qovi::macevents {

namespace {

using Json = base::OrderedJson;
using telemetry::Doc;

// Members below the event object that are never kept: file metadata, the
// kernel's process tokens and padding.
bool Skipped(std::string_view name) { return name == "stat" || name == "audit_token" || name == "reserved"; }

// A scalar is kept at most this many member names below the event object.
constexpr int kMaxDepth = 4;

// The value at the named members of nested objects; null when a member is
// missing, holds null, or a value on the way is not an object.
const Json* get(const Json* v, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (v == nullptr || !v->is_object()) return nullptr;
    auto it = v->find(name);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v != nullptr && v->is_null() ? nullptr : v;
}

// A text as it is, a boolean as "true"/"false", a number in plain decimal,
// an object's text member "data"; anything else the empty text.
std::string str(const Json* v) {
  if (v == nullptr) return "";
  switch (v->type()) {
    case Json::value_t::string:
      return v->get<std::string>();
    case Json::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Decoded as the peers decode any JSON number: a double.
      return base::FormatDecimal(v->get<double>());
    case Json::value_t::object: {
      const Json* data = get(v, {"data"});
      return data != nullptr && data->is_string() ? data->get<std::string>() : "";
    }
    default:
      return "";
  }
}

// A number truncated toward zero, or a text holding a decimal integer.
std::optional<int64_t> num(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return base::SaturatingInt64(v->get<double>());
  if (v->is_string()) return base::ParseInt(v->get_ref<const std::string&>());
  return std::nullopt;
}

// A process object's pid: its audit token's, else its own member.
std::optional<int64_t> pidOf(const Json* p) {
  std::optional<int64_t> pid = num(get(p, {"audit_token", "pid"}));
  return pid.has_value() ? pid : num(get(p, {"pid"}));
}

// The fields of one process object under prefix ("process" or
// "process.parent"); the IDs and users only for "process".
void setProcess(Doc& doc, const std::string& prefix, const Json* p, UserNames& users) {
  if (p == nullptr) return;
  const std::string path = str(get(p, {"executable", "path"}));
  doc.Set(prefix + ".executable", path);
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
    doc.Set(prefix + ".name", path.substr(slash + 1));
  }
  if (prefix == "process") {
    if (std::optional<int64_t> pid = pidOf(p)) doc.Set("process.pid", *pid);
    if (std::optional<int64_t> ppid = num(get(p, {"ppid"}))) doc.Set("process.parent.pid", *ppid);
    if (std::optional<int64_t> euid = num(get(p, {"audit_token", "euid"}))) {
      const std::string uid = std::to_string(*euid);
      doc.Set("process.user.id", uid);
      doc.Set("process.user.name", users.Name(uid));
    }
    if (std::optional<int64_t> ruid = num(get(p, {"audit_token", "ruid"}))) {
      doc.Set("process.real_user.id", std::to_string(*ruid));
    }
  }
  if (const std::string signing_id = str(get(p, {"signing_id"})); !signing_id.empty()) {
    doc.Set(prefix + ".code_signature.signing_id", signing_id);
    doc.Set(prefix + ".code_signature.exists", true);
  }
  doc.Set(prefix + ".code_signature.team_id", str(get(p, {"team_id"})));
  if (const Json* platform = get(p, {"is_platform_binary"}); platform != nullptr && platform->is_boolean()) {
    doc.Set(prefix + ".code_signature.platform_binary", platform->get<bool>());
  }
}

using Fields = std::vector<std::pair<std::string, telemetry::Value>>;

// The scalars of v at most kMaxDepth member names below the event object,
// each under its dotted path; lists are left out.
void flatten(Fields& out, const std::string& prefix, const Json* v, int depth) {
  if (depth > kMaxDepth || v == nullptr) return;
  switch (v->type()) {
    case Json::value_t::boolean:
      out.emplace_back(prefix, v->get<bool>());
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out.emplace_back(prefix, v->get<double>());
      return;
    case Json::value_t::string:
      out.emplace_back(prefix, v->get_ref<const std::string&>());
      return;
    case Json::value_t::object:
      for (const auto& [name, member] : v->items()) {
        if (!Skipped(name)) flatten(out, prefix + "." + name, &member, depth + 1);
      }
      return;
    default:
      return;
  }
}

void setExec(Doc& doc, const Json& line, const Json* event, UserNames& users) {
  const Json* target = get(event, {"target"});
  setProcess(doc, "process", target, users);
  // The line's process is the one that called exec: the same pid as the
  // target, in its image before the exec, not its parent (whose pid comes
  // from the target's ppid). Its fields describe the parent only when its
  // pid says it is the parent.
  const Json* caller = get(&line, {"process"});
  const std::optional<int64_t> caller_pid = pidOf(caller);
  const std::optional<int64_t> target_pid = pidOf(target);
  const std::optional<int64_t> target_ppid = num(get(target, {"ppid"}));
  if (caller_pid.has_value() && caller_pid == target_ppid && caller_pid != target_pid) {
    setProcess(doc, "process.parent", caller, users);
  } else {
    doc.Set("process.previous.executable", str(get(caller, {"executable", "path"})));
  }
  const Json* args = get(event, {"args"});
  if (args != nullptr && args->is_array() && !args->empty()) {
    std::vector<std::string> texts;
    texts.reserve(args->size());
    for (const Json& a : *args) texts.push_back(str(&a));
    doc.Set("process.command_line", base::Join(texts, " "));
    doc.Set("process.args", texts);
  } else {
    doc.Set("process.command_line", str(get(target, {"executable", "path"})));
  }
  doc.Set("process.working_directory", str(get(event, {"cwd", "path"})));
  doc.Set("event.category", std::vector<std::string>{"process"});
  doc.Set("event.type", std::vector<std::string>{"start"});
}

void setOther(Doc& doc, const Json& line, const std::string& type, const Json* event, UserNames& users) {
  setProcess(doc, "process", get(&line, {"process"}), users);
  // An event object may have any number of members: they are set at once,
  // in path order.
  Fields fields;
  flatten(fields, "esf.event." + type, event, 0);
  doc.SetAll(fields);
  if (type == "su" || type == "sudo" || type == "login_login" || type == "openssh_login" || type == "authentication") {
    doc.Set("event.category", std::vector<std::string>{"authentication"});
    if (const Json* success = get(event, {"success"}); success != nullptr && success->is_boolean()) {
      doc.Set("event.outcome", success->get<bool>() ? "success" : "failure");
    }
  } else if (type == "tcc_modify" || type == "btm_launch_item_add") {
    doc.Set("event.category", std::vector<std::string>{"configuration"});
  } else if (type == "xp_malware_detected") {
    doc.Set("event.category", std::vector<std::string>{"malware"});
  }
}

}  // namespace

std::optional<telemetry::Doc> ParseLine(std::string_view line, std::string_view device_id, const ParseEnv& env) {
  // A local user shapes what the logger writes (argument lists, paths): a
  // line of nothing but brackets is refused at the decoder's depth.
  Result<Json> parsed = base::ParseJson(line, {.max_depth = base::kPeerMaxDepth});
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  const Json* events = get(&root, {"event"});
  if (events == nullptr || !events->is_object() || events->size() != 1) return std::nullopt;
  const std::string type = events->begin().key();
  const Json* event = &events->begin().value();

  const std::string time_text = str(get(&root, {"time"}));
  const std::optional<base::Instant> at = base::Instant::ParseRFC3339(time_text);
  Doc doc = telemetry::New("event", "qovi.macos.esf", at.has_value() ? *at : env.clock->Now());
  doc.Set("event.action", type);
  if (std::optional<int64_t> event_type = num(get(&root, {"event_type"}))) doc.Set("esf.event_type", *event_type);

  // The logger numbers its events afresh from 0 on every run (each pause,
  // restart and reboot), so the sequence number alone repeats across runs:
  // the event's own time, as written, makes it unique and stays the same when
  // the same line is read again.
  std::string sequence = str(get(&root, {"global_seq_num"}));
  sequence = sequence.empty() ? time_text + ":" + str(get(&root, {"process", "audit_token", "pid"}))
                              : sequence + ":" + time_text;
  doc.Set("event.id", telemetry::EventID(device_id, "esf", sequence));

  if (type == "exec") {
    setExec(doc, root, event, *env.user_names);
  } else {
    setOther(doc, root, type, event, *env.user_names);
  }
  return doc;
}

}  // namespace qovi::macevents
