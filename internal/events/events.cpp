/*
 * Each call on Multi walks its owned members in list order; nothing else is kept between calls.
 */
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
    // While nothing has been gathered yet, a member's list is moved in whole rather than copied
    // element by element.
    if (all.empty()) {
      all = std::move(docs);
    } else {
      all.insert(all.end(), std::make_move_iterator(docs.begin()), std::make_move_iterator(docs.end()));
    }
  }
  return all;
}

std::vector<Source*> Multi::Members() {
  std::vector<Source*> out;
  for (auto& m : members_) out.push_back(m.get());
  return out;
}

void Multi::PollInto(const DocSink& sink, std::stop_token stop) {
  for (auto& m : members_) {
    // A stop request skips the members not yet polled; the member being polled gets the token
    // itself.
    if (stop.stop_requested()) return;
    m->PollInto(sink, stop);
  }
}

}  // namespace qovi::events
