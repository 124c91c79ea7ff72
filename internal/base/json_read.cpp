#include "internal/base/json_read.h"

#include <exception>
#include <limits>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace qovi::base {
namespace {

struct TooDeep {};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view JsonKind(nlohmann::json::value_t type) {
  switch (type) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

std::string JsonExceptionText(std::string_view what) {
  if (auto pos = what.find("] "); !what.empty() && what[0] == '[' && pos != what.npos) {
    what.remove_prefix(pos + 2);
  }
  return std::string(what);
}

Result<OrderedJson> ParseJson(std::string_view text, const JsonParseOptions& options) {
  if (TrimSpace(text).empty()) return Error("unexpected end of JSON input");
  const std::string clean = SanitizeUtf8(text);
  try {
    if (options.max_depth <= 0) return OrderedJson::parse(clean);
    OrderedJson::parser_callback_t limit = [max = options.max_depth](
                                               int depth, OrderedJson::parse_event_t event, OrderedJson&) {
      if ((event == OrderedJson::parse_event_t::object_start ||
           event == OrderedJson::parse_event_t::array_start) &&
          depth >= max) {
        throw TooDeep{};
      }
      return true;
    };
    return OrderedJson::parse(clean, limit);
  } catch (const TooDeep&) {
    return Error("exceeded max depth");
  } catch (const OrderedJson::parse_error& e) {
    // A text that ends inside a value: the lexer counts the end of input as
    // one more character read.
    if (e.byte > clean.size()) return Error("unexpected end of JSON input");
    return Error(JsonExceptionText(e.what()));
  } catch (const std::exception& e) {
    if (options.keep_other_exception_tags) return Error(e.what());
    return Error(JsonExceptionText(e.what()));
  }
}

Result<OrderedJson> ParseFirstJson(std::string_view text) {
  // An empty stream has no first value: the end of input is the error.
  if (TrimSpace(text).empty()) return Error("EOF");
  std::istringstream in(SanitizeUtf8(text));
  OrderedJson v;
  try {
    in >> v;  // reads one value and leaves the rest unread
  } catch (const std::exception& e) {
    return Error(JsonExceptionText(e.what()));
  }
  return v;
}

bool JsonKeyMatches(std::string_view key, std::string_view name, NameFolding folding) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    const auto c = static_cast<unsigned char>(key[i]);
    const std::string_view rest = key.substr(i);
    char folded;
    size_t width;
    if (c < 0x80) {
      folded = AsciiLower(static_cast<char>(c));
      width = 1;
    } else if (rest.starts_with("\xC5\xBF")) {  // U+017F, long s
      folded = 's';
      width = 2;
    } else if (rest.starts_with("\xE2\x84\xAA")) {  // U+212A, Kelvin sign
      folded = 'k';
      width = 3;
    } else if (folding == NameFolding::kUpperOfLower &&
               (rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1"))) {  // U+0130, U+0131
      folded = 'i';
      width = 2;
    } else {
      return false;
    }
    if (folded != AsciiLower(name[j])) return false;
    i += width;
    ++j;
  }
  return i == key.size() && j == name.size();
}

Error JsonFieldTypeError(std::string_view what, std::string_view record, std::string_view path,
                         std::string_view type, TypeErrorWording wording) {
  std::string msg = wording == TypeErrorWording::kGo ? "json: cannot unmarshal " : "cannot unmarshal ";
  msg += what;
  msg += wording == TypeErrorWording::kGo ? " into Go struct field " : " into ";
  msg += record;
  msg += '.';
  msg += path;
  msg += " of type ";
  msg += type;
  return Error(std::move(msg));
}

Error JsonValueTypeError(std::string_view what, std::string_view type, TypeErrorWording wording) {
  std::string msg = wording == TypeErrorWording::kGo ? "json: cannot unmarshal " : "cannot unmarshal ";
  msg += what;
  msg += wording == TypeErrorWording::kGo ? " into Go value of type " : " into value of type ";
  msg += type;
  return Error(std::move(msg));
}

Error JsonTypeError(const OrderedJson& v, const JsonPlace& place, std::string_view type) {
  if (place.record.empty()) return JsonValueTypeError(JsonKind(v), type, place.wording);
  return JsonFieldTypeError(JsonKind(v), place.record, place.path, type, place.wording);
}

Status ReadJsonString(const OrderedJson& v, const JsonPlace& place, std::string* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_string()) return JsonTypeError(v, place, "string");
  *out = v.get<std::string>();
  return OkStatus();
}

Status ReadJsonBool(const OrderedJson& v, const JsonPlace& place, bool* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_boolean()) return JsonTypeError(v, place, "bool");
  *out = v.get<bool>();
  return OkStatus();
}

Status ReadJsonInt64(const OrderedJson& v, const JsonPlace& place, int64_t* out) {
  if (v.is_null()) return OkStatus();
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return JsonTypeError(v, place, "int64");
    }
    *out = static_cast<int64_t>(u);
    return OkStatus();
  }
  if (!v.is_number_integer()) return JsonTypeError(v, place, "int64");
  *out = v.get<int64_t>();
  return OkStatus();
}

Status ReadJsonStrings(const OrderedJson& v, const JsonPlace& place,
                       std::vector<std::string>* out) {
  return ReadJsonList(v, place, "[]string", out, [&place](const OrderedJson& e, std::string* item) {
    return ReadJsonString(e, place, item);
  });
}

Status ForEachJsonMember(const OrderedJson& v, const JsonPlace& place, std::string_view type,
                         const JsonMemberFn& member) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return JsonTypeError(v, place, type);
  for (const auto& [key, value] : v.items()) {
    QOVI_RETURN_IF_ERROR(member(key, value));
  }
  return OkStatus();
}

}  // namespace qovi::base
