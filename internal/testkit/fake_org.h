// A fake organisation behind the service's API and ingest endpoints, on a
// FakeService: login with an organisation ID and PIN, asset categories,
// manufacturers, device look-up and creation, the ingest endpoint, which
// accepts batches carrying the organisation's access token and refuses the
// rest with 401, and the metrics endpoint, which takes machine reports on the
// same terms. Used by the end-to-end tests and the demo. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/testkit/fake_service.h"

namespace qovi::testkit {

struct FakeOrgOptions {
  std::string org_id = "acme-7";
  std::string pin = "1234";
  std::string org_name = "Acme Corp";
  std::string access_token = "tok-acme-1";
};

class FakeOrg {
 public:
  FakeOrg(FakeService* service, FakeOrgOptions options = {});

  const FakeOrgOptions& options() const { return options_; }

  // Documents (one JSON line each) of the batches accepted so far.
  std::vector<std::string> Documents() const;
  // Waits until at least n documents have been accepted whose line contains
  // `needle` (any document for an empty needle).
  bool WaitForDocuments(size_t n, const std::string& needle, std::chrono::milliseconds timeout) const;
  // Ingest requests answered so far, accepted or refused.
  size_t IngestRequests() const;
  bool WaitForIngestRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Bodies of the machine reports accepted so far.
  std::vector<std::string> MetricsReports() const;
  bool WaitForMetricsReports(size_t n, std::chrono::milliseconds timeout) const;

  // Asset IDs the fake knows (created, or added by a test).
  void AddAsset(const std::string& id);
  void ForgetAsset(const std::string& id);

  // Called with each accepted document line (the demo prints them).
  void OnDocument(std::function<void(const std::string&)> fn);

 private:
  FakeAnswer Login(const FakeRequest& r);
  FakeAnswer Ingest(const FakeRequest& r);
  FakeAnswer Metrics(const FakeRequest& r);
  FakeAnswer GetAsset(const FakeRequest& r);
  FakeAnswer CreateAsset(const FakeRequest& r);
  bool Authorised(const FakeRequest& r) const;
  size_t CountLocked(const std::string& needle) const;

  FakeOrgOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> documents_;  // guarded by mu_
  size_t ingest_requests_ = 0;          // guarded by mu_
  std::vector<std::string> reports_;    // guarded by mu_
  std::set<std::string> assets_;        // guarded by mu_
  int next_asset_ = 1;                  // guarded by mu_
  std::function<void(const std::string&)> on_document_;  // guarded by mu_
};

}  // namespace qovi::testkit
