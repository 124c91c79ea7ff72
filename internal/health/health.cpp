/*
 * Turns a list of self-checks into a health state document and into readable gap lines. Both
 * functions walk the checks in their given order and keep no state.
 */
#include "internal/health/health.h"

namespace qovi::health {

telemetry::Doc Doc(const std::vector<Check>& checks, const base::Instant& now) {
  telemetry::Doc doc = telemetry::New("state", "qovi.telemetry.health", now);
  std::vector<std::string> missing;
  for (const Check& c : checks) {
    // A dotted id nests the field: "redis.log" lands under checks.redis.log. A repeated id is set
    // again, so the last check's value stays.
    doc.Set("qovi.telemetry.checks." + c.id, c.ok);
    if (!c.ok) missing.push_back(c.name);
  }
  // Counts failing checks, duplicates included, so two failing checks with one id count 2.
  doc.Set("qovi.telemetry.gaps", static_cast<int64_t>(missing.size()));
  if (!missing.empty()) doc.Set("qovi.telemetry.missing", missing);
  return doc;
}

std::vector<std::string> Gaps(const std::vector<Check>& checks) {
  std::vector<std::string> gaps;
  for (const Check& c : checks) {
    if (c.ok) continue;
    gaps.push_back(c.detail.empty() ? c.name : c.name + ": " + c.detail);
  }
  return gaps;
}

}  // namespace qovi::health
