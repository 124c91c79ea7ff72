// Decoding of the service's answers into the api records, with the rules the
// service's peers follow: member names match case-insensitively, unknown
// members are ignored, missing or null members leave a field empty, a member
// of the wrong type fails the whole decode. Invalid UTF-8 is replaced before
// parsing. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/base/result.h"

namespace qovi::api::decode {

// The whole body must be one JSON value (trailing data is an error).
Result<LoginResponse> LoginAnswer(std::string_view body);
Result<std::vector<std::string>> CreatedIDs(std::string_view body);
// The "message" of an error answer, or "" when the body holds none or does
// not parse.
std::string ErrorMessage(std::string_view body);

// Only the first JSON value of the body is read; what follows it is not.
Result<std::vector<AssetCategory>> CategoryDocs(std::string_view body);
Result<std::vector<Manufacturer>> ManufacturerDocs(std::string_view body);

// True when a JSON key names the member `name` (ASCII) under simple case
// folding: ASCII letters in either case, and U+017F and U+212A, which fold
// to "s" and "k".
bool KeyMatches(std::string_view key, std::string_view name);

}  // namespace qovi::api::decode
