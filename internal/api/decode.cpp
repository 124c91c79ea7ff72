/*
 * Turns service answer bodies into the api record types. Each record gets a JsonRecord
 * specialization: a name and a type name used in error text, reading rules, and a member table
 * that maps JSON keys to fields. ReadJsonRecord walks a parsed value through that table.
 * LoginAnswer, CreatedIDs and ErrorMessage parse the whole body as one value. The docs readers
 * parse only its first value and ignore whatever follows. ErrorMessage never fails and returns an
 * empty string when nothing usable is found.
 */
#include "internal/api/decode.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/base/json_read.h"
#include "internal/base/json_record.h"

// The answers' member tables. Type errors name the innermost record and the
// path of members from the top, as the service's other peers word them.
namespace qovi::api::decode {
namespace {

// {"docs": [...]} of some record type.
template <class T>
struct DocsAnswer {
  // Filled from the "docs" member. It stays empty when docs is null or absent.
  std::vector<T> docs;
};

// One element of the answer to an asset creation.
struct AssetCreated {
  std::string id;
};

// The body of an error answer.
struct ErrorAnswer {
  std::string message;
};

}  // namespace
}  // namespace qovi::api::decode

namespace qovi::base {

template <>
struct JsonRecord<api::Organisation> {
  using R = api::Organisation;
  // kName and the member path make up the type-error text, as in "Organisation.organisation._id".
  // kType is used when the whole value has the wrong kind, as in "api.Organisation".
  static constexpr std::string_view kName = "Organisation";
  static constexpr std::string_view kType = "api.Organisation";
  static constexpr JsonRecordRules kRules{};
  static inline const JsonMember<R> kMembers[] = {{"_id", &R::id}, {"name", &R::name}, {"code", &R::code}};
};

template <>
struct JsonRecord<api::LoginResponse> {
  using R = api::LoginResponse;
  static constexpr std::string_view kName = "LoginResponse";
  static constexpr std::string_view kType = "api.LoginResponse";
  static constexpr JsonRecordRules kRules{};
  static inline const JsonMember<R> kMembers[] = {
      {"accessToken", &R::access_token},
      {"organisation", JsonNested<&R::organisation>()},
  };
};

template <>
struct JsonRecord<api::AssetCategory> {
  using R = api::AssetCategory;
  static constexpr std::string_view kName = "AssetCategory";
  static constexpr std::string_view kType = "api.AssetCategory";
  static constexpr JsonRecordRules kRules{};
  // "parent" maps to a list of strings. Tests show that a null element is read as an empty string
  // and that a non-list is a type error.
  static inline const JsonMember<R> kMembers[] = {
      {"_id", &R::id}, {"name", &R::name}, {"key", &R::key}, {"parent", &R::parent}};
};

template <>
struct JsonRecord<api::decode::DocsAnswer<api::AssetCategory>> {
  using R = api::decode::DocsAnswer<api::AssetCategory>;
  // This name and "api.categorySearchResponse" are the words that FindCategory's error messages
  // carry.
  static constexpr std::string_view kName = "categorySearchResponse";
  static constexpr std::string_view kType = "api.categorySearchResponse";
  static constexpr JsonRecordRules kRules{};
  static inline const JsonMember<R> kMembers[] = {{"docs", JsonNested<&R::docs>()}};
};

template <>
struct JsonRecord<api::Manufacturer> {
  using R = api::Manufacturer;
  static constexpr std::string_view kName = "Manufacturer";
  static constexpr std::string_view kType = "api.Manufacturer";
  static constexpr JsonRecordRules kRules{};
  static inline const JsonMember<R> kMembers[] = {{"_id", &R::id}, {"text", &R::text}};
};

template <>
struct JsonRecord<api::decode::DocsAnswer<api::Manufacturer>> {
  using R = api::decode::DocsAnswer<api::Manufacturer>;
  static constexpr std::string_view kName = "manufacturerListResponse";
  static constexpr std::string_view kType = "api.manufacturerListResponse";
  static constexpr JsonRecordRules kRules{};
  static inline const JsonMember<R> kMembers[] = {{"docs", JsonNested<&R::docs>()}};
};

template <>
struct JsonRecord<api::decode::AssetCreated> {
  using R = api::decode::AssetCreated;
  static constexpr std::string_view kName = "assetCreated";
  static constexpr std::string_view kType = "api.assetCreated";
  static constexpr JsonRecordRules kRules{};
  static inline const JsonMember<R> kMembers[] = {{"_id", &R::id}};
};

// A "message" of another type is passed over; a later one may still count.
template <>
struct JsonRecord<api::decode::ErrorAnswer> {
  using R = api::decode::ErrorAnswer;
  static constexpr std::string_view kName = "errorAnswer";
  static constexpr std::string_view kType = "api.errorAnswer";
  // With skip_wrong_types, {"message":1,"MESSAGE":"bad org"} yields "bad org": the number is
  // passed over and the later key is read.
  static constexpr JsonRecordRules kRules{.skip_wrong_types = true};
  static inline const JsonMember<R> kMembers[] = {{"message", &R::message}};
};

}  // namespace qovi::base

namespace qovi::api::decode {
namespace {

using Json = base::OrderedJson;

// Every answer is read into records.
constexpr base::JsonParseOptions kAsRecords{.target = base::JsonTarget::kRecord};

// The docs of the first value of body.
template <class T>
Result<std::vector<T>> ReadDocs(std::string_view body) {
  // ParseFirstJson stops after the first complete value, so trailing text or a second value does
  // not fail the read.
  Result<Json> parsed = base::ParseFirstJson(body, kAsRecords);
  if (!parsed.ok()) return std::move(parsed).error();
  DocsAnswer<T> answer;
  QOVI_RETURN_IF_ERROR(base::ReadJsonRecord(*parsed, &answer));
  return std::move(answer.docs);
}

}  // namespace

bool KeyMatches(std::string_view key, std::string_view name) { return base::JsonKeyMatches(key, name); }

Result<LoginResponse> LoginAnswer(std::string_view body) {
  // ParseJson needs the whole body to be one value. Text after it, or an empty body, is an error
  // that the caller then prefixes.
  Result<Json> parsed = base::ParseJson(body, kAsRecords);
  if (!parsed.ok()) return std::move(parsed).error();
  LoginResponse out;
  QOVI_RETURN_IF_ERROR(base::ReadJsonRecord(*parsed, &out));
  return out;
}

Result<std::vector<std::string>> CreatedIDs(std::string_view body) {
  Result<Json> parsed = base::ParseJson(body, kAsRecords);
  if (!parsed.ok()) return std::move(parsed).error();
  std::vector<AssetCreated> created;
  // The top level must be a list, and each element is read as an AssetCreated record.
  QOVI_RETURN_IF_ERROR(base::ReadJsonRecords(*parsed, &created));
  std::vector<std::string> ids;
  ids.reserve(created.size());
  // All IDs are returned in order, including empty ones. Whether the first one is usable is
  // decided by the caller.
  for (AssetCreated& c : created) ids.push_back(std::move(c.id));
  return ids;
}

std::string ErrorMessage(std::string_view body) {
  Result<Json> parsed = base::ParseJson(body, kAsRecords);
  // A body that fails to parse, or that parses to anything other than an object, yields "". The
  // caller then falls back to "status N".
  if (!parsed.ok() || !parsed->is_object()) return "";
  ErrorAnswer answer;
  (void)base::ReadJsonRecord(*parsed, &answer);  // a "message" of another type is passed over
  return answer.message;
}

Result<std::vector<AssetCategory>> CategoryDocs(std::string_view body) { return ReadDocs<AssetCategory>(body); }

Result<std::vector<Manufacturer>> ManufacturerDocs(std::string_view body) {
  return ReadDocs<Manufacturer>(body);
}

}  // namespace qovi::api::decode
