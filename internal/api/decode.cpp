#include "internal/api/decode.h"

#include <exception>
#include <functional>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace qovi::api::decode {
namespace {

// Object members keep the order of the document, so that of two keys naming
// the same member the later one wins, as the service's peers decode it.
using Json = nlohmann::ordered_json;

std::string ParseErrorText(const std::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (auto pos = what.find("] "); !what.empty() && what[0] == '[' && pos != std::string::npos) {
    what.erase(0, pos + 2);
  }
  return what;
}

Result<Json> ParseWhole(std::string_view body) {
  if (base::TrimSpace(body).empty()) return Error("unexpected end of JSON input");
  try {
    return Json::parse(base::SanitizeUtf8(body));
  } catch (const std::exception& e) {
    return Error(ParseErrorText(e));
  }
}

Result<Json> ParseFirst(std::string_view body) {
  // An empty stream has no first value: the end of input is the error.
  if (base::TrimSpace(body).empty()) return Error("EOF");
  std::istringstream in(base::SanitizeUtf8(body));
  Json v;
  try {
    in >> v;  // reads one value and leaves the rest unread
  } catch (const std::exception& e) {
    return Error(ParseErrorText(e));
  }
  return v;
}

const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// The decoder's type errors, worded as the service's other peers word them:
// a member names the innermost record and the path of members from the top.
Error MemberTypeError(const Json& v, std::string_view where, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(KindOf(v)) + " into Go struct field " +
               std::string(where) + " of type " + std::string(want));
}

Error ValueTypeError(const Json& v, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(KindOf(v)) + " into Go value of type " +
               std::string(type));
}

// Where a record or list sits: `where` is empty for the top-level value.
struct Place {
  std::string_view where;
  std::string_view type;

  Error Mismatch(const Json& v) const { return where.empty() ? ValueTypeError(v, type) : MemberTypeError(v, where, type); }
};

// A string member: null leaves it as it is.
Status ReadString(const Json& v, std::string_view where, std::string* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_string()) return MemberTypeError(v, where, "string");
  *out = v.get<std::string>();
  return OkStatus();
}

// A list of strings: null empties it, a null element is an empty string.
Status ReadStrings(const Json& v, std::string_view where, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!v.is_array()) return MemberTypeError(v, where, "[]string");
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const Json& e : v) {
    items.emplace_back();
    QOVI_RETURN_IF_ERROR(ReadString(e, where, &items.back()));
  }
  *out = std::move(items);
  return OkStatus();
}

// Calls member(name, value) for each key of an object that names one of
// `names`, in document order. Null is an object with no members.
using MemberFn = std::function<Status(std::string_view name, const Json& value)>;

Status ReadObject(const Json& v, const Place& place, std::initializer_list<std::string_view> names,
                  const MemberFn& member) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return place.Mismatch(v);
  for (const auto& [key, value] : v.items()) {
    for (std::string_view name : names) {
      if (KeyMatches(key, name)) {
        QOVI_RETURN_IF_ERROR(member(name, value));
        break;
      }
    }
  }
  return OkStatus();
}

// A list of records: null empties it, a null element is an empty record.
// read_one(element, out) decodes one element.
template <class T, class ReadOne>
Status ReadList(const Json& v, const Place& place, std::vector<T>* out, ReadOne read_one) {
  if (v.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!v.is_array()) return place.Mismatch(v);
  std::vector<T> items;
  items.reserve(v.size());
  for (const Json& e : v) {
    items.emplace_back();
    QOVI_RETURN_IF_ERROR(read_one(e, &items.back()));
  }
  *out = std::move(items);
  return OkStatus();
}

Status ReadCategory(const Json& v, AssetCategory* out) {
  return ReadObject(v, {"categorySearchResponse.docs", "api.AssetCategory"}, {"_id", "name", "key", "parent"},
                    [out](std::string_view name, const Json& value) -> Status {
                      if (name == "_id") return ReadString(value, "AssetCategory.docs._id", &out->id);
                      if (name == "name") return ReadString(value, "AssetCategory.docs.name", &out->name);
                      if (name == "key") return ReadString(value, "AssetCategory.docs.key", &out->key);
                      return ReadStrings(value, "AssetCategory.docs.parent", &out->parent);
                    });
}

Status ReadManufacturer(const Json& v, Manufacturer* out) {
  return ReadObject(v, {"manufacturerListResponse.docs", "api.Manufacturer"}, {"_id", "text"},
                    [out](std::string_view name, const Json& value) -> Status {
                      if (name == "_id") return ReadString(value, "Manufacturer.docs._id", &out->id);
                      return ReadString(value, "Manufacturer.docs.text", &out->text);
                    });
}

// {"docs": [...]} of some record type, read from the first value of body.
template <class T, class ReadOne>
Result<std::vector<T>> ReadDocs(std::string_view body, std::string_view type, const Place& docs_place,
                                ReadOne read_one) {
  Result<Json> parsed = ParseFirst(body);
  if (!parsed.ok()) return std::move(parsed).error();
  std::vector<T> docs;
  Status st = ReadObject(*parsed, {"", type}, {"docs"}, [&](std::string_view, const Json& value) {
    return ReadList(value, docs_place, &docs, read_one);
  });
  if (!st.ok()) return std::move(st).error();
  return docs;
}

}  // namespace

bool KeyMatches(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    auto c = static_cast<unsigned char>(key[i]);
    char want = name[j];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (c < 0x80) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (lower != want) return false;
      i += 1;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F, long s
      if (want != 's') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A, Kelvin sign
      if (want != 'k') return false;
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

Result<LoginResponse> LoginAnswer(std::string_view body) {
  Result<Json> parsed = ParseWhole(body);
  if (!parsed.ok()) return std::move(parsed).error();
  LoginResponse out;
  Status st = ReadObject(
      *parsed, {"", "api.LoginResponse"}, {"accessToken", "organisation"},
      [&out](std::string_view name, const Json& value) {
        if (name == "accessToken") return ReadString(value, "LoginResponse.accessToken", &out.access_token);
        Organisation& org = out.organisation;
        return ReadObject(value, {"LoginResponse.organisation", "api.Organisation"}, {"_id", "name", "code"},
                          [&org](std::string_view member, const Json& v) -> Status {
                            if (member == "_id") return ReadString(v, "Organisation.organisation._id", &org.id);
                            if (member == "name") return ReadString(v, "Organisation.organisation.name", &org.name);
                            return ReadString(v, "Organisation.organisation.code", &org.code);
                          });
      });
  if (!st.ok()) return std::move(st).error();
  return out;
}

Result<std::vector<std::string>> CreatedIDs(std::string_view body) {
  Result<Json> parsed = ParseWhole(body);
  if (!parsed.ok()) return std::move(parsed).error();
  std::vector<std::string> ids;
  Status st = ReadList(*parsed, {"", "[]api.assetCreated"}, &ids, [](const Json& v, std::string* id) {
    return ReadObject(v, {"", "api.assetCreated"}, {"_id"}, [id](std::string_view, const Json& value) {
      return ReadString(value, "assetCreated._id", id);
    });
  });
  if (!st.ok()) return std::move(st).error();
  return ids;
}

std::string ErrorMessage(std::string_view body) {
  Result<Json> parsed = ParseWhole(body);
  if (!parsed.ok() || !parsed->is_object()) return "";
  std::string message;
  for (const auto& [key, value] : parsed->items()) {
    // A "message" of another type is passed over; a later one may still count.
    if (KeyMatches(key, "message") && value.is_string()) message = value.get<std::string>();
  }
  return message;
}

Result<std::vector<AssetCategory>> CategoryDocs(std::string_view body) {
  return ReadDocs<AssetCategory>(body, "api.categorySearchResponse",
                                 {"categorySearchResponse.docs", "[]api.AssetCategory"}, ReadCategory);
}

Result<std::vector<Manufacturer>> ManufacturerDocs(std::string_view body) {
  return ReadDocs<Manufacturer>(body, "api.manufacturerListResponse",
                                {"manufacturerListResponse.docs", "[]api.Manufacturer"}, ReadManufacturer);
}

}  // namespace qovi::api::decode
