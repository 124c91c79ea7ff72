#include "internal/telemetry/checkpoints/checkpoints.h"

#include "internal/base/json.h"
#include "internal/base/json_read.h"
#include "internal/sys/fs.h"

namespace qovi::telemetry {

Result<std::unique_ptr<Checkpoints>> LoadCheckpoints(std::string dir) {
  if (Status s = sys::MkdirAll(dir, 0700); !s.ok()) {
    return Wrap("creating checkpoint dir", s.error());
  }
  std::unique_ptr<Checkpoints> cp(new Checkpoints(sys::JoinPath({dir, "checkpoints.json"})));
  Result<std::string> data = sys::ReadFile(cp->path_);
  if (!data.ok()) {
    if (data.error().IsNotFound()) return cp;
    return Wrap("reading checkpoints", data.error());
  }
  if (data->empty()) return cp;
  Result<base::OrderedJson> j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return cp;
  std::map<std::string, std::string, std::less<>> m;
  for (const auto& [key, value] : j->items()) {
    // null is kept as the empty text (the same as absent to Get, but listed
    // by Keys); a member of any other type makes the content unusable.
    if (value.is_null()) {
      m[key] = "";
      continue;
    }
    if (!value.is_string()) return cp;
    m[key] = value.get<std::string>();
  }
  cp->m_ = std::move(m);
  return cp;
}

std::string Checkpoints::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? std::string() : it->second;
}

Status Checkpoints::SetMany(const std::map<std::string, std::string>& changes) {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : changes) {
    if (v.empty()) {
      m_.erase(k);
    } else {
      m_[k] = v;
    }
  }
  return SaveLocked();
}

std::vector<std::string> Checkpoints::Keys(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (auto it = m_.lower_bound(prefix); it != m_.end(); ++it) {
    if (std::string_view(it->first).substr(0, prefix.size()) != prefix) break;
    keys.push_back(it->first);
  }
  return keys;
}

Status Checkpoints::SaveLocked() {
  std::string out;
  base::JsonWriter w(&out, 2);
  w.BeginObject();
  for (const auto& [k, v] : m_) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  if (Status s = sys::WriteFileAtomic(path_, out, 0600); !s.ok()) {
    // The rename's failure is returned as it is; anything before it is a
    // failure to write the new file.
    if (s.error().message().rfind("rename ", 0) == 0) return s;
    return Wrap("writing checkpoints", s.error());
  }
  return OkStatus();
}

}  // namespace qovi::telemetry
