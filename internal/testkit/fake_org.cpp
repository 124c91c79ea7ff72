/*
 * Serves a fake organisation's HTTP endpoints by registering default handlers on a FakeService,
 * each a lambda that captures this, so the FakeOrg has to outlive the service's use of them. Every
 * handler except login checks the bearer token first and answers 401 on a mismatch. Accepted
 * ingest lines, metrics bodies, known asset IDs and counters are kept under one mutex. Each change
 * notifies one condition variable, so the WaitFor methods, which wait on predicates over that
 * state, wake and check again.
 */
#include "internal/testkit/fake_org.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace qovi::testkit {

namespace {

// Escapes s as a JSON string literal, quotes included, so names and IDs can be placed into bodies
// built with fmt without breaking the JSON.
std::string Quoted(const std::string& s) {
  std::string out;
  base::AppendJsonString(&out, s);
  return out;
}

}  // namespace

FakeOrg::FakeOrg(FakeService* service, FakeOrgOptions options) : options_(std::move(options)) {
  service->SetDefault("POST", "/auth/login/qovi", [this](const FakeRequest& r) { return Login(r); });
  service->SetDefault("GET", "/asset-category", [this](const FakeRequest& r) {
    if (!Authorised(r)) return FakeAnswer::Json(401, R"({"message":"unauthorised"})");
    // An empty $text gives the name "Computer" with an empty key and the id "cat-". Otherwise the
    // name is the word with its first character upper-cased, so "laptop" gives id "cat-laptop",
    // name "Laptop" and key "laptop". The name is never empty here, so name[0] is in range.
    std::string word = r.Query("$text");
    std::string name = word.empty() ? "Computer" : word;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    // Doubled braces are fmt escapes for literal JSON braces.
    return FakeAnswer::Json(200, fmt::format(R"({{"docs":[{{"_id":"cat-{}","name":{},"key":{},"parent":[]}}]}})",
                                             word, Quoted(name), Quoted(word)));
  });
  service->SetDefault("GET", "/manufacturer", [this](const FakeRequest& r) {
    if (!Authorised(r)) return FakeAnswer::Json(401, R"({"message":"unauthorised"})");
    return FakeAnswer::Json(200, R"({"docs":[{"_id":"man-1","text":"Dell"},{"_id":"man-2","text":"Apple"}]})");
  });
  // kPrefix lets every /asset/<id> path reach GetAsset, which takes the ID from what follows the
  // prefix.
  service->SetDefault("GET", "/asset/", [this](const FakeRequest& r) { return GetAsset(r); }, PathMatch::kPrefix);
  service->SetDefault("POST", "/asset", [this](const FakeRequest& r) { return CreateAsset(r); });
  service->SetDefault("POST", "/qovi-ingest", [this](const FakeRequest& r) { return Ingest(r); });
  service->SetDefault("POST", "/qovi-metrics", [this](const FakeRequest& r) { return Metrics(r); });
}

FakeAnswer FakeOrg::Metrics(const FakeRequest& r) {
  if (!Authorised(r)) return FakeAnswer::Json(401, R"({"message":"unauthorised"})");
  {
    std::lock_guard lock(mu_);
    reports_.push_back(r.body);
  }
  // Notified after the lock is released; waiters check their predicate again under the lock.
  cv_.notify_all();
  return FakeAnswer::Status(200);
}

std::vector<std::string> FakeOrg::MetricsReports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

bool FakeOrg::WaitForMetricsReports(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns false only when the timeout passes with fewer than n reports stored.
  return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
}

bool FakeOrg::Authorised(const FakeRequest& r) const {
  std::string auth = r.Header("Authorization");
  // An exact, case-sensitive match against "Bearer " plus the configured token.
  return auth == "Bearer " + options_.access_token;
}

FakeAnswer FakeOrg::Login(const FakeRequest& r) {
  // With exceptions off, malformed JSON parses to a discarded value that fails is_object, so a bad
  // body gets 401 instead of throwing. value() gives "" for a missing key.
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_object() && body.value("organization_id", "") == options_.org_id &&
      body.value("pin_code", "") == options_.pin) {
    return FakeAnswer::Json(200, fmt::format(R"({{"accessToken":{},"organisation":{{"_id":{},"name":{},"code":"ACME"}}}})",
                                             Quoted(options_.access_token), Quoted(options_.org_id),
                                             Quoted(options_.org_name)));
  }
  return FakeAnswer::Json(401, R"({"message":"invalid organisation or PIN"})");
}

FakeAnswer FakeOrg::GetAsset(const FakeRequest& r) {
  if (!Authorised(r)) return FakeAnswer::Json(401, R"({"message":"unauthorised"})");
  std::string id = r.path.substr(std::string("/asset/").size());
  std::lock_guard lock(mu_);
  if (assets_.count(id)) return FakeAnswer::Json(200, fmt::format(R"({{"_id":{}}})", Quoted(id)));
  return FakeAnswer::Json(404, R"({"message":"not found"})");
}

FakeAnswer FakeOrg::CreateAsset(const FakeRequest& r) {
  if (!Authorised(r)) return FakeAnswer::Json(401, R"({"message":"unauthorised"})");
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  // Only the one-element array shape and the presence of "name" are checked; no other field is
  // looked at.
  if (!body.is_array() || body.size() != 1 || !body[0].is_object() || !body[0].contains("name")) {
    return FakeAnswer::Json(400, R"({"message":"expected a list of one asset"})");
  }
  std::lock_guard lock(mu_);
  // IDs count from 1 and are zero-padded to four digits (asset-0001, asset-0002, …). The counter
  // moves only on successful creations.
  std::string id = fmt::format("asset-{:04}", next_asset_++);
  assets_.insert(id);
  return FakeAnswer::Json(201, fmt::format(R"([{{"_id":{}}}])", Quoted(id)));
}

FakeAnswer FakeOrg::Ingest(const FakeRequest& r) {
  std::function<void(const std::string&)> notify;
  std::vector<std::string> lines;
  // A refused request, whether for a bad token or a decode error, still counts and still wakes
  // waiters, but stores no documents and is answered with 401.
  bool ok = Authorised(r) && r.decode_error.empty();
  if (ok) {
    size_t start = 0;
    const std::string& body = r.decoded_body;
    // Splits the decoded body on '\n' and skips empty pieces, so "a\n\nb\n" gives two documents,
    // "a" and "b".
    while (start < body.size()) {
      size_t nl = body.find('\n', start);
      if (nl == std::string::npos) nl = body.size();
      if (nl > start) lines.push_back(body.substr(start, nl - start));
      start = nl + 1;
    }
  }
  {
    std::lock_guard lock(mu_);
    ++ingest_requests_;
    for (auto& l : lines) documents_.push_back(l);
    // The callback is copied under the lock and called after the lock is released. This lets it
    // call Documents or other locking methods without deadlock, and lets OnDocument replace it at
    // the same time.
    notify = on_document_;
  }
  cv_.notify_all();
  if (notify) {
    for (auto& l : lines) notify(l);
  }
  if (!ok) return FakeAnswer::Json(401, R"({"message":"invalid token"})");
  return FakeAnswer::Status(200);
}

std::vector<std::string> FakeOrg::Documents() const {
  std::lock_guard lock(mu_);
  return documents_;
}

// The caller must hold mu_. Counts documents that contain needle as a substring; an empty needle
// counts every document.
size_t FakeOrg::CountLocked(const std::string& needle) const {
  size_t n = 0;
  for (auto& d : documents_) {
    if (needle.empty() || d.find(needle) != std::string::npos) ++n;
  }
  return n;
}

bool FakeOrg::WaitForDocuments(size_t n, const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return CountLocked(needle) >= n; });
}

size_t FakeOrg::IngestRequests() const {
  std::lock_guard lock(mu_);
  return ingest_requests_;
}

bool FakeOrg::WaitForIngestRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ingest_requests_ >= n; });
}

void FakeOrg::AddAsset(const std::string& id) {
  std::lock_guard lock(mu_);
  assets_.insert(id);
}

void FakeOrg::ForgetAsset(const std::string& id) {
  std::lock_guard lock(mu_);
  assets_.erase(id);
}

void FakeOrg::OnDocument(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_document_ = std::move(fn);
}

}  // namespace qovi::testkit
