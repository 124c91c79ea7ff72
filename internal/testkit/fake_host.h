// A Host of plain values for tests: set the fields, hand it to the code under
// test. Fields left alone answer "absent" (no home, no host name, no
// executable path) so a test states what it relies on. Not thread-safe to
// change while in use.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/sys/host.h"

namespace qovi::testkit {

class FakeHost final : public sys::Host {
 public:
  uid_t euid = 0;
  uid_t uid = 0;
  std::map<uid_t, std::string> users;  // the user database
  std::optional<std::string> home;
  std::optional<std::string> hostname;
  Result<std::string> executable = Error("fake host: no executable path set");

  uid_t EffectiveUid() const override { return euid; }
  uid_t RealUid() const override { return uid; }
  std::optional<std::string> UserName(uid_t id) const override {
    auto it = users.find(id);
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> HomeDir() const override { return home; }
  std::optional<std::string> HostName() const override { return hostname; }
  Result<std::string> ExecutablePath() const override { return executable; }
};

}  // namespace qovi::testkit
