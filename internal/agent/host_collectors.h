// The collectors of this build: the host identity fields are read from the
// machine; the other readers are not built yet and answer as the base bundle
// does (no record, no document).
#pragma once

#include <utility>

#include "internal/agent/collectors.h"
#include "internal/hostinfo/hostinfo.h"

namespace qovi::agent {

class HostCollectors : public Collectors {
 public:
  explicit HostCollectors(hostinfo::Sources sources = {}) : sources_(std::move(sources)) {}

  telemetry::HostFields Fields() override { return hostinfo::Fields(sources_); }

 private:
  const hostinfo::Sources sources_;
};

}  // namespace qovi::agent
