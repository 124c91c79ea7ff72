// The agent's side of the control socket: the operations that the server
// calls for each method. The agent implements it; tests give a fake.
//
// Thread contract for implementers: About and Status may be called from any
// connection's thread at any time, concurrently with everything else. The
// server calls Disconnect, ImportLegacy, Register and SetPaused one at a
// time, under its own lock (always taken before any lock of the
// implementer). Register calls its progress function only on the calling
// thread and only before it returns. The stop token is requested when the
// server is torn down; a call that waits on the network should give up then.
//
// (Inside a class derived from Handler the member Status() hides the type
// qovi::Status: spell the type out there.)
#pragma once

#include <stop_token>
#include <string>

#include "internal/base/result.h"
#include "internal/ipc/messages.h"

namespace qovi::ipc {

class Handler {
 public:
  virtual ~Handler() = default;

  virtual AboutResponse About() = 0;
  virtual qovi::Status Disconnect() = 0;
  virtual qovi::Status ImportLegacy(const LegacyConfig& legacy, std::stop_token stop) = 0;
  // progress may be empty (then notifications are dropped).
  virtual Result<RegisterResult> Register(const std::string& org_id, const std::string& pin,
                                          const ProgressFunc& progress, std::stop_token stop) = 0;
  virtual qovi::Status SetPaused(bool paused) = 0;
  virtual StatusResponse Status() = 0;
};

}  // namespace qovi::ipc
