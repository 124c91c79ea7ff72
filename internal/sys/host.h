// What the agent asks of the process and the machine it runs on: user IDs,
// user names, the home directory, the host name, the executable's path. Production uses
// RealHost(); tests give a testkit::FakeHost with plain values.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/base/result.h"

namespace qovi::sys {

class Host {
 public:
  virtual ~Host() = default;
  virtual uid_t EffectiveUid() const = 0;
  virtual uid_t RealUid() const = 0;
  // The user name of a user ID in the system's user database; nullopt when
  // there is no such user or the database cannot be read.
  virtual std::optional<std::string> UserName(uid_t uid) const = 0;
  // $HOME; nullopt when unset or empty.
  virtual std::optional<std::string> HomeDir() const = 0;
  // gethostname(); nullopt when it cannot be read.
  virtual std::optional<std::string> HostName() const = 0;
  // The running executable's absolute path.
  virtual Result<std::string> ExecutablePath() const = 0;
};

// The process's own values, read at each call.
const Host& RealHost();

}  // namespace qovi::sys
