#include "internal/api/decode.h"

#include <utility>

#include "internal/base/json_read.h"

namespace qovi::api::decode {
namespace {

using base::JsonPlace;
using base::ReadJsonObject;
using base::ReadJsonString;
using Json = base::OrderedJson;

// Every answer is read into records.
constexpr base::JsonParseOptions kAsRecords{.target = base::JsonTarget::kRecord};

// Type errors name the innermost record and the path of members from the top,
// as the service's other peers word them.
Status ReadCategory(const Json& v, AssetCategory* out) {
  return ReadJsonObject(v, {"categorySearchResponse", "docs"}, "api.AssetCategory",
                        {"_id", "name", "key", "parent"},
                        [out](std::string_view name, const Json& value) -> Status {
                          constexpr std::string_view kRec = "AssetCategory";
                          if (name == "_id") return ReadJsonString(value, {kRec, "docs._id"}, &out->id);
                          if (name == "name") return ReadJsonString(value, {kRec, "docs.name"}, &out->name);
                          if (name == "key") return ReadJsonString(value, {kRec, "docs.key"}, &out->key);
                          return base::ReadJsonStrings(value, {kRec, "docs.parent"}, &out->parent);
                        });
}

Status ReadManufacturer(const Json& v, Manufacturer* out) {
  return ReadJsonObject(v, {"manufacturerListResponse", "docs"}, "api.Manufacturer", {"_id", "text"},
                        [out](std::string_view name, const Json& value) -> Status {
                          if (name == "_id") {
                            return ReadJsonString(value, {"Manufacturer", "docs._id"}, &out->id);
                          }
                          return ReadJsonString(value, {"Manufacturer", "docs.text"}, &out->text);
                        });
}

// {"docs": [...]} of some record type, read from the first value of body.
template <class T, class ReadOne>
Result<std::vector<T>> ReadDocs(std::string_view body, std::string_view type, const JsonPlace& docs_place,
                                std::string_view docs_type, ReadOne read_one) {
  Result<Json> parsed = base::ParseFirstJson(body, kAsRecords);
  if (!parsed.ok()) return std::move(parsed).error();
  std::vector<T> docs;
  Status st = ReadJsonObject(*parsed, {}, type, {"docs"}, [&](std::string_view, const Json& value) {
    return base::ReadJsonList(value, docs_place, docs_type, &docs, read_one);
  });
  if (!st.ok()) return std::move(st).error();
  return docs;
}

}  // namespace

bool KeyMatches(std::string_view key, std::string_view name) { return base::JsonKeyMatches(key, name); }

Result<LoginResponse> LoginAnswer(std::string_view body) {
  Result<Json> parsed = base::ParseJson(body, kAsRecords);
  if (!parsed.ok()) return std::move(parsed).error();
  LoginResponse out;
  Status st = ReadJsonObject(
      *parsed, {}, "api.LoginResponse", {"accessToken", "organisation"},
      [&out](std::string_view name, const Json& value) {
        if (name == "accessToken") {
          return ReadJsonString(value, {"LoginResponse", "accessToken"}, &out.access_token);
        }
        Organisation& org = out.organisation;
        return ReadJsonObject(value, {"LoginResponse", "organisation"}, "api.Organisation",
                              {"_id", "name", "code"}, [&org](std::string_view member, const Json& v) -> Status {
                                constexpr std::string_view kRec = "Organisation";
                                if (member == "_id") return ReadJsonString(v, {kRec, "organisation._id"}, &org.id);
                                if (member == "name") return ReadJsonString(v, {kRec, "organisation.name"}, &org.name);
                                return ReadJsonString(v, {kRec, "organisation.code"}, &org.code);
                              });
      });
  if (!st.ok()) return std::move(st).error();
  return out;
}

Result<std::vector<std::string>> CreatedIDs(std::string_view body) {
  Result<Json> parsed = base::ParseJson(body, kAsRecords);
  if (!parsed.ok()) return std::move(parsed).error();
  std::vector<std::string> ids;
  Status st = base::ReadJsonList(*parsed, {}, "[]api.assetCreated", &ids, [](const Json& v, std::string* id) {
    return ReadJsonObject(v, {}, "api.assetCreated", {"_id"}, [id](std::string_view, const Json& value) {
      return ReadJsonString(value, {"assetCreated", "_id"}, id);
    });
  });
  if (!st.ok()) return std::move(st).error();
  return ids;
}

std::string ErrorMessage(std::string_view body) {
  Result<Json> parsed = base::ParseJson(body, kAsRecords);
  if (!parsed.ok() || !parsed->is_object()) return "";
  std::string message;
  for (const auto& [key, value] : parsed->items()) {
    // A "message" of another type is passed over; a later one may still count.
    if (base::JsonKeyMatches(key, "message") && value.is_string()) message = value.get<std::string>();
  }
  return message;
}

Result<std::vector<AssetCategory>> CategoryDocs(std::string_view body) {
  return ReadDocs<AssetCategory>(body, "api.categorySearchResponse", {"categorySearchResponse", "docs"},
                                 "[]api.AssetCategory", ReadCategory);
}

Result<std::vector<Manufacturer>> ManufacturerDocs(std::string_view body) {
  return ReadDocs<Manufacturer>(body, "api.manufacturerListResponse", {"manufacturerListResponse", "docs"},
                                "[]api.Manufacturer", ReadManufacturer);
}

}  // namespace qovi::api::decode
