/*
 * Implements Client's requests and the helpers they use. Each call builds an HttpRequest from
 * base_url_ plus a fixed path, the bearer header and a body cap. It then passes the request
 * through Send, which sets the total time-out. Login and CreateAsset check the status before they
 * decode the body. FindCategory and ListManufacturers decode whatever arrives. CheckDevice reads
 * only the status. The JSON bodies and the two URL escapes are built here and are shared with the
 * tests as free functions.
 */
#include <utility>

#include "internal/api/api.h"
#include "internal/api/decode.h"
#include "internal/base/json.h"

namespace qovi::api {
namespace {

// Only 200 and 201 count as success. A 204 from Login or CreateAsset therefore fails, with the
// explanation "status 204" unless the body holds a message.
bool IsSuccess(int status) { return status == 200 || status == 201; }

// The server's explanation of a refusal: its "message", else the status.
std::string Explanation(const sys::HttpResponse& response) {
  // For example, a 500 whose body has no "message" gives "status 500".
  std::string message = decode::ErrorMessage(response.body);
  if (!message.empty()) return message;
  return "status " + std::to_string(response.status);
}

sys::HttpHeaders Authorised(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)}};
}

// The RFC 3986 unreserved characters, which neither escape ever changes.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes two upper-case hex digits, high nibble first. For example, '/' (0x2F) becomes "%2F" and a
// space (0x20) becomes "%20".
void AppendPercent(std::string* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0x0F]);
}

}  // namespace

const ErrorCode kErrTokenRefused{"token refused"};

// Each call makes a new Error that carries a pointer to the one kErrTokenRefused object.
Error ErrTokenRefused() { return Error("the server refused the access token", &kErrTokenRefused); }

// The organisation ID goes under "organization_id" and the PIN goes under "pin_code".
std::string LoginRequestJson(std::string_view org_id, std::string_view pin) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  w.StringMember("organization_id", org_id);
  w.StringMember("pin_code", pin);
  w.EndObject();
  return out;
}

// An array with a single object. Empty optional members are left out, so an asset with only name,
// stage and organisation gives three members.
std::string AssetListJson(const AssetRequest& asset) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginArray();
  w.BeginObject();
  w.StringMember("name", asset.name);
  w.OptionalStringMember("description", asset.description);
  w.OptionalStringMember("serial", asset.serial);
  w.StringMember("lifeCycleStage", asset.life_cycle_stage);
  w.StringMember("organisation", asset.organisation);
  w.OptionalStringMember("category", asset.category);
  w.OptionalStringMember("subCategory", asset.sub_category);
  w.OptionalStringMember("manufacturer", asset.manufacturer);
  w.EndObject();
  w.EndArray();
  return out;
}

// For example, "a b/c" becomes "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(&out, c);
    }
  }
  return out;
}

// For example, "a b/c" becomes "a%20b%2Fc", so the slash cannot start another path segment.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Sub-delimiters that cannot end or split a segment stay as they are.
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(&out, c);
    }
  }
  return out;
}

// When http is null, a new HTTP client is made, so http_ is never null.
Client::Client(std::string base_url, std::shared_ptr<sys::HttpClient> http)
    : base_url_(std::move(base_url)), http_(http ? std::move(http) : sys::NewHttpClient()) {}

Client New() { return Client(); }

Result<sys::HttpResponse> Client::Send(sys::HttpRequest request, std::stop_token stop) const {
  // This overwrites any time-out the caller set, so every request gets the same 20-second total.
  request.timeout = kRequestTimeout;
  return http_->Do(request, std::move(stop));
}

Result<LoginResponse> Client::Login(std::string_view org_id, std::string_view pin, std::stop_token stop) const {
  sys::HttpRequest request;
  request.method = "POST";
  // The path is appended as text. A base URL ending in "/" would therefore give
  // "//auth/login/qovi".
  request.url = base_url_ + "/auth/login/qovi";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = LoginRequestJson(org_id, pin);
  request.max_response_body = kMaxAnswerBody;
  Result<sys::HttpResponse> response = Send(std::move(request), std::move(stop));
  if (!response.ok()) return Wrap("reaching server", response.error());
  // A refusal is reported before decoding, so an error body is never parsed as a login answer.
  if (!IsSuccess(response->status)) return Error("authentication failed: " + Explanation(*response));
  Result<LoginResponse> login = decode::LoginAnswer(response->body);
  if (!login.ok()) return Wrap("parsing login response", login.error());
  // An answer that decodes but has no token is an error, so a successful Login always holds a
  // non-empty token.
  if (login->access_token.empty()) return Error("no access token in response");
  return login;
}

Result<std::optional<AssetCategory>> Client::FindCategory(std::string_view token, std::string_view word,
                                                         std::stop_token stop) const {
  sys::HttpRequest request;
  // The words are fixed lower-case words, which the escape leaves as they
  // are; anything else still cannot add parameters to the query.
  request.url = base_url_ + "/asset-category?$text=" + QueryEscape(word);
  request.headers = Authorised(token);
  request.max_response_body = kMaxAnswerBody;
  Result<sys::HttpResponse> response = Send(std::move(request), std::move(stop));
  // Transport errors pass through unwrapped, as the header promises.
  if (!response.ok()) return std::move(response).error();
  // The status is not looked at: an answer that holds categories is used.
  Result<std::vector<AssetCategory>> docs = decode::CategoryDocs(response->body);
  if (!docs.ok()) return std::move(docs).error();
  // No category found is nullopt, not an error.
  if (docs->empty()) return std::optional<AssetCategory>();
  return std::optional<AssetCategory>(std::move(docs->front()));
}

Result<std::vector<Manufacturer>> Client::ListManufacturers(std::string_view token, std::stop_token stop) const {
  sys::HttpRequest request;
  request.url = base_url_ + "/manufacturer";
  request.headers = Authorised(token);
  request.max_response_body = kMaxAnswerBody;
  Result<sys::HttpResponse> response = Send(std::move(request), std::move(stop));
  if (!response.ok()) return std::move(response).error();
  return decode::ManufacturerDocs(response->body);
}

Result<bool> Client::CheckDevice(std::string_view token, std::string_view device_id, std::stop_token stop) const {
  sys::HttpRequest request;
  // The device ID is path-escaped, so a "/" or "?" in it stays inside the one segment.
  request.url = base_url_ + "/asset/" + PathEscape(device_id);
  request.headers = Authorised(token);
  request.max_response_body = 0;  // only the status matters
  Result<sys::HttpResponse> response = Send(std::move(request), std::move(stop));
  if (!response.ok()) return std::move(response).error();
  // Any status outside 200, 404, 401 and 403 is an error, including 201 and 204.
  switch (response->status) {
    case 200:
      return true;
    case 404:
      return false;
    case 401:
    case 403:
      return ErrTokenRefused();
    default:
      return Error("unexpected status " + std::to_string(response->status));
  }
}

Result<std::string> Client::CreateAsset(std::string_view token, const AssetRequest& asset,
                                        std::stop_token stop) const {
  sys::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/asset";
  request.headers = Authorised(token);
  // The Authorization header comes first, followed by Content-Type.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = AssetListJson(asset);
  request.max_response_body = kMaxAnswerBody;
  Result<sys::HttpResponse> response = Send(std::move(request), std::move(stop));
  if (!response.ok()) return Wrap("creating asset", response.error());
  if (!IsSuccess(response->status)) return Error("asset creation failed: " + Explanation(*response));
  Result<std::vector<std::string>> ids = decode::CreatedIDs(response->body);
  if (!ids.ok()) return Wrap("parsing asset response", ids.error());
  // Only the first created ID is used. An empty list, or an empty first ID, is an error, so the
  // result is never empty.
  if (ids->empty() || ids->front().empty()) return Error("no asset ID in response");
  return std::move(ids->front());
}

}  // namespace qovi::api
