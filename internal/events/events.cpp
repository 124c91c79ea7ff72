#include "internal/events/events.h"

namespace qovi::events {

void Multi::Close() {
  for (auto& m : members_) m->Close();
}

std::vector<health::Check> Multi::Health() {
  std::vector<health::Check> all;
  for (auto& m : members_) {
    auto checks = m->Health();
    all.insert(all.end(), std::make_move_iterator(checks.begin()), std::make_move_iterator(checks.end()));
  }
  return all;
}

std::vector<telemetry::Doc> Multi::Poll() {
  std::vector<telemetry::Doc> all;
  for (auto& m : members_) {
    auto docs = m->Poll();
    if (all.empty()) {
      all = std::move(docs);
    } else {
      all.insert(all.end(), std::make_move_iterator(docs.begin()), std::make_move_iterator(docs.end()));
    }
  }
  return all;
}

std::unique_ptr<Source> New(telemetry::Checkpoints* checkpoints, DeviceIDFunc device_id) {
  (void)checkpoints;
  (void)device_id;
  // The security-event collector and the application-log collector take
  // their places here, in that order, as they are built.
  std::vector<std::unique_ptr<Source>> members;
  return std::make_unique<Multi>(std::move(members));
}

}  // namespace qovi::events
