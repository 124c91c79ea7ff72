// What is installed and exposed on the computer: applications, the kernel
// release, launchd services, local users and listening ports. Each listing
// is compared with the one kept in "inventory.json" in the state directory;
// additions, removals and changes become "qovi.inventory.change" events, and
// once a day (and on the first run without stored state) the whole
// inventory is reported as "qovi.inventory.<kind>" state documents.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/instant.h"
#include "internal/metrics/records.h"
#include "internal/sys/command.h"
#include "internal/telemetry/doc/doc.h"

namespace qovi::inventory {

// One thing of one kind ("package", "kernel", "service", "user", "port"),
// with the document fields that describe it (texts, integers, booleans).
struct Item {
  std::string kind;
  std::string key;
  std::map<std::string, telemetry::Value> fields;

  // 16 lower-case hex characters over the fields (not kind or key).
  std::string fingerprint() const;
};

// Kind → its items. A kind whose listing failed is absent; an empty list
// means nothing of that kind exists.
using Snapshot = std::map<std::string, std::vector<Item>>;

// What Collect reads through. The defaults are the real ones.
struct Sources {
  sys::CommandRunner* runner = &sys::RealRunner();
  std::function<std::vector<metrics::SoftwareInfo>()> software;  // empty: metrics::AllSoftware()
  std::function<telemetry::HostFields()> host_fields;           // empty: hostinfo::Fields()
};

// Every tool run (the defaults' included) is bound to stop.
Snapshot Collect(const Sources& sources = {}, std::stop_token stop = {});
// The stored listings and when the whole inventory was last reported. Used
// by one thread at a time.
class Tracker {
 public:
  // Change documents first, then the full inventory when it is due; saves
  // the state (failures to save are ignored).
  std::vector<telemetry::Doc> Run(const Snapshot& snapshot, const base::Instant& now);

 private:
  friend Tracker NewTracker(const std::string& state_dir);
  void save() const;

  std::string path_;
  base::Instant last_full_;
  bool has_items_ = false;
  std::map<std::string, std::map<std::string, std::string>> items_;   // kind → key → fingerprint
  std::map<std::string, std::map<std::string, std::string>> fields_;  // kind → key → fields as JSON
};

// A tracker over "inventory.json" in state_dir, with what it holds loaded (a
// missing or unreadable file is no state).
Tracker NewTracker(const std::string& state_dir);

// ---- For tests. ----
// The services, users and ports into *snapshot.
void collectOS(sys::CommandRunner& runner, Snapshot* snapshot, std::stop_token stop = {});

std::vector<Item> parseLaunchctlList(std::string_view output);
std::set<std::string> parseGroupMembership(std::string_view output);
std::vector<Item> parseDsclUsers(std::string_view output, const std::set<std::string>& admins);
std::vector<Item> parseLsofListen(std::string_view output, std::string_view transport);
Item portItem(std::string_view transport, std::string_view address, int64_t port, std::string_view command,
              int64_t pid);

}  // namespace qovi::inventory
