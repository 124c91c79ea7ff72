#include "internal/base/json_read.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace qovi::base {
namespace {

struct TooDeep {};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The binary subtype that marks a number kept as its literal. JSON text
// never yields a binary value, so nothing read can pass for one.
constexpr std::uint64_t kBigNumberSubtype = 0x4E;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at text[i], or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A number that nlohmann cannot hold, by its place among the document's
// numbers.
struct BigNumber {
  size_t ordinal;
  std::string literal;
};

// Mends what nlohmann reads otherwise than the peers' decoder, in place and
// byte for byte, so that every position an error names stays where it was:
// a surrogate escape that is not half of a pair becomes "\ufffd", and, when
// big numbers are kept, a number beyond a double's range becomes "0" and
// blanks (its literal is returned).
std::vector<BigNumber> MendText(std::string& text, bool keep_big_numbers) {
  std::vector<BigNumber> big;
  if (!keep_big_numbers && text.find('\\') == std::string::npos) return big;
  size_t ordinal = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] != '\\') continue;
        const int unit = EscapedUnit(text, i);
        if (unit < 0) {
          ++i;  // the escaped character
          continue;
        }
        if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
          i += 11;
          continue;
        }
        if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) text.replace(i, 6, "\\ufffd");
        i += 5;
      }
      ++i;
    } else if (c == '-' || IsDigit(c)) {
      const size_t from = i;
      while (i < n && (IsDigit(text[i]) || text[i] == '.' || text[i] == 'e' || text[i] == 'E' ||
                       text[i] == '+' || text[i] == '-')) {
        ++i;
      }
      if (keep_big_numbers) {
        const std::string_view token = std::string_view(text).substr(from, i - from);
        // Only a well-formed number: a malformed one keeps its syntax error.
        if (IsJsonNumber(token) && !ParseFloat(token)) {
          big.push_back({ordinal, std::string(token)});
          text[from] = '0';
          std::fill(text.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                    text.begin() + static_cast<std::ptrdiff_t>(i), ' ');
        }
      }
      ++ordinal;
    } else {
      ++i;
    }
  }
  return big;
}

using Sax = nlohmann::json_sax<nlohmann::json>;

// Passes the parser's events on, with each blanked number handed over as the
// big number it was, and keeps the parser's error.
class Mended final : public Sax {
 public:
  Mended(Sax* inner, const std::vector<BigNumber>& big) : inner_(inner), big_(big) {}

  bool null() override { return inner_->null(); }
  bool boolean(bool v) override { return inner_->boolean(v); }
  bool number_integer(number_integer_t v) override {
    if (const BigNumber* b = Big()) return Forward(*b);
    return inner_->number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (const BigNumber* b = Big()) return Forward(*b);
    return inner_->number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& literal) override {
    if (const BigNumber* b = Big()) return Forward(*b);
    return inner_->number_float(v, literal);
  }
  bool string(string_t& v) override { return inner_->string(v); }
  bool binary(binary_t& v) override { return inner_->binary(v); }
  bool start_object(std::size_t n) override { return inner_->start_object(n); }
  bool key(string_t& k) override { return inner_->key(k); }
  bool end_object() override { return inner_->end_object(); }
  bool start_array(std::size_t n) override { return inner_->start_array(n); }
  bool end_array() override { return inner_->end_array(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    what_ = ex.what();
    if (const auto* pe = dynamic_cast<const nlohmann::detail::parse_error*>(&ex)) byte_ = pe->byte;
    return false;
  }

  const std::string& what() const { return what_; }
  // Where a syntax error was found; 0 for the parser's other errors.
  size_t byte() const { return byte_; }

 private:
  const BigNumber* Big() {
    const size_t ordinal = numbers_++;
    if (next_ < big_.size() && big_[next_].ordinal == ordinal) return &big_[next_++];
    return nullptr;
  }
  bool Forward(const BigNumber& b) {
    const double inf = std::numeric_limits<double>::infinity();
    return inner_->number_float(b.literal.starts_with('-') ? -inf : inf, b.literal);
  }

  Sax* const inner_;
  const std::vector<BigNumber>& big_;
  size_t numbers_ = 0;
  size_t next_ = 0;
  std::string what_;
  size_t byte_ = 0;
};

// Builds the value of a parse from its events.
class Builder final : public Sax {
 public:
  Builder(JsonTarget target, int max_depth, bool keep_float_literals)
      : target_(target), max_depth_(max_depth), keep_float_literals_(keep_float_literals) {}

  bool null() override { return Value(nullptr); }
  bool boolean(bool v) override { return Value(v); }
  bool number_integer(number_integer_t v) override { return Value(v); }
  bool number_unsigned(number_unsigned_t v) override { return Value(v); }
  bool number_float(number_float_t v, const string_t& literal) override {
    if (std::isfinite(v) && !keep_float_literals_) return Value(v);
    return Value(OrderedJson::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()),
                                     kBigNumberSubtype));
  }
  bool string(string_t& v) override { return Value(std::move(v)); }
  bool binary(binary_t& v) override { return Value(OrderedJson::binary(v)); }
  bool start_object(std::size_t) override { return Open(OrderedJson::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(OrderedJson::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  OrderedJson Take() && { return std::move(root_); }

 private:
  bool Value(OrderedJson v) {
    Add(std::move(v));
    return true;
  }
  // Places v in the open container, or as the whole value; returns where it
  // went. The open containers are the last members of theirs, so adding to
  // the innermost moves none of them.
  OrderedJson* Add(OrderedJson v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    OrderedJson& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // Every member is appended, a repeated key beside the first: the map's
    // own insertion would search the whole object for each key. Records
    // keep them so; a value drops them when its object closes.
    auto& all = static_cast<Members&>(parent.get_ref<OrderedJson::object_t&>());
    all.emplace_back(std::move(key_), std::move(v));
    return &all.back().second;
  }
  bool Open(OrderedJson container) {
    if (max_depth_ > 0 && open_.size() >= static_cast<size_t>(max_depth_)) throw TooDeep{};
    open_.push_back(Add(std::move(container)));
    return true;
  }
  bool Close() {
    OrderedJson& closed = *open_.back();
    open_.pop_back();
    // Nothing points into a closed object: it may be rearranged.
    if (target_ == JsonTarget::kAnyValue && closed.is_object()) {
      KeepLastOfEqualKeys(static_cast<Members&>(closed.get_ref<OrderedJson::object_t&>()));
    }
    return true;
  }

  using Members = OrderedJson::object_t::Container;

  // Of members with equal keys, the first keeps its place and takes the last
  // one's value; the others go.
  void KeepLastOfEqualKeys(Members& members) {
    const size_t n = members.size();
    if (n < 2) return;
    dead_.assign(n, false);
    bool any = false;
    if (n <= kScannedWidth) {
      for (size_t i = 1; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (dead_[j] || members[j].first != members[i].first) continue;
          members[j].second = std::move(members[i].second);
          dead_[i] = any = true;
          break;
        }
      }
    } else {
      order_.resize(n);
      for (size_t i = 0; i < n; ++i) order_[i] = i;
      // Stable: each run of equal keys stays in document order.
      std::stable_sort(order_.begin(), order_.end(),
                       [&members](size_t a, size_t b) { return members[a].first < members[b].first; });
      for (size_t r = 0; r < n;) {
        size_t end = r + 1;
        while (end < n && members[order_[end]].first == members[order_[r]].first) ++end;
        if (end - r > 1) {
          members[order_[r]].second = std::move(members[order_[end - 1]].second);
          for (size_t k = r + 1; k < end; ++k) dead_[order_[k]] = true;
          any = true;
        }
        r = end;
      }
    }
    if (!any) return;
    // The keys are const in their pairs: the survivors are rebuilt.
    Members kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (!dead_[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    members.swap(kept);
  }

  // Up to this width, equal keys are found by comparing each with those
  // before it, which costs less than sorting.
  static constexpr size_t kScannedWidth = 16;

  const JsonTarget target_;
  const int max_depth_;
  const bool keep_float_literals_;
  OrderedJson root_;
  std::vector<OrderedJson*> open_;
  std::string key_;
  // Scratch of KeepLastOfEqualKeys.
  std::vector<bool> dead_;
  std::vector<size_t> order_;
};

Status RunParser(std::string_view text, JsonTarget target, Sax* handler, bool first_value_only) {
  // Not white space to the peers' decoder: the first character of no value.
  if (text.starts_with(kByteOrderMark)) {
    return Error("invalid character '\xC3\xAF' looking for beginning of value");
  }
  std::string clean = SanitizeUtf8(text);
  const std::vector<BigNumber> big = MendText(clean, target == JsonTarget::kRecord);
  Mended events(handler, big);
  if (nlohmann::json::sax_parse(clean, &events, nlohmann::json::input_format_t::json, !first_value_only)) {
    // nlohmann's lexer takes a NUL byte outside a string for the end of the
    // input: `{"a":1}` followed by NUL and more text would pass as whole.
    // (Inside a string it is an unescaped control character, an error.)
    if (!first_value_only && clean.find('\0') != std::string::npos) {
      return Error("invalid character '\\x00' after top-level value");
    }
    return OkStatus();
  }
  // A text that ends inside a value: the lexer counts the end of input as
  // one more character read.
  if (!first_value_only && events.byte() > clean.size()) return Error("unexpected end of JSON input");
  return Error(JsonExceptionText(events.what()));
}

Result<OrderedJson> Build(std::string_view text, const JsonParseOptions& options, bool first_value_only) {
  Builder builder(options.target, options.max_depth,
                  options.target == JsonTarget::kRecord && options.keep_float_literals);
  try {
    QOVI_RETURN_IF_ERROR(RunParser(text, options.target, &builder, first_value_only));
  } catch (const TooDeep&) {
    return Error("exceeded max depth");
  }
  return std::move(builder).Take();
}

// Writes in the form kAsRead: compact, each key and scalar as dump() writes
// it, a kept big number as its literal.
class AsReadOut {
 public:
  explicit AsReadOut(std::string* out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(const std::string& key) {
    BeforeValue();
    *out_ += OrderedJson(key).dump();
    *out_ += ':';
    after_key_ = true;
  }
  void Scalar(const OrderedJson& v) {
    BeforeValue();
    if (std::optional<std::string> literal = JsonBigNumber(v)) {
      *out_ += *literal;
    } else {
      *out_ += v.dump();
    }
  }

 private:
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      *out_ += ',';
    }
    first_ = false;
  }
  void Open(char bracket) {
    BeforeValue();
    *out_ += bracket;
    first_ = true;
  }
  void Close(char bracket) {
    *out_ += bracket;
    first_ = false;
  }

  std::string* out_;
  bool first_ = true;       // nothing written yet in the innermost container
  bool after_key_ = false;  // a key was written; its value comes next
};

// Writes in the form kSortedDoubles, through the system's writer.
class SortedDoublesOut {
 public:
  explicit SortedDoublesOut(std::string* out) : w_(out) {}

  void BeginObject() { w_.BeginObject(); }
  void EndObject() { w_.EndObject(); }
  void BeginArray() { w_.BeginArray(); }
  void EndArray() { w_.EndArray(); }
  void Key(const std::string& key) { w_.Key(key); }
  void Scalar(const OrderedJson& v) {
    switch (v.type()) {
      case OrderedJson::value_t::string:
        w_.String(v.get_ref<const std::string&>());
        return;
      case OrderedJson::value_t::boolean:
        w_.Bool(v.get<bool>());
        return;
      case OrderedJson::value_t::number_integer:
      case OrderedJson::value_t::number_unsigned:
      case OrderedJson::value_t::number_float:
        w_.Double(v.get<double>());
        return;
      default:
        w_.Null();
        return;
    }
  }

 private:
  JsonWriter w_;
};

// Walks root depth first, handing its containers, keys and scalars to out;
// an object's members in key order when sorted, else in their own.
template <class Out>
void WalkJson(const OrderedJson& root, bool sorted, Out& out) {
  using Member = OrderedJson::object_t::value_type;
  struct Open {
    const OrderedJson* container;
    std::vector<const Member*> members;  // an object's, in the order written
    size_t next = 0;
  };
  std::vector<Open> open;
  // Writes a scalar, or begins a container and leaves it open.
  auto begin = [&out, &open, sorted](const OrderedJson& v) {
    if (v.is_object()) {
      std::vector<const Member*> members;
      members.reserve(v.size());
      for (const Member& member : v.get_ref<const OrderedJson::object_t&>()) members.push_back(&member);
      if (sorted) std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.BeginObject();
      open.push_back({&v, std::move(members)});
    } else if (v.is_array()) {
      out.BeginArray();
      open.push_back({&v, {}});
    } else {
      out.Scalar(v);
    }
  };
  begin(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.container->is_object()) {
      if (top.next == top.members.size()) {
        out.EndObject();
        open.pop_back();
        continue;
      }
      const Member* member = top.members[top.next++];
      out.Key(member->first);
      begin(member->second);  // may move top
    } else {
      if (top.next == top.container->size()) {
        out.EndArray();
        open.pop_back();
        continue;
      }
      begin((*top.container)[top.next++]);
    }
  }
}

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
    default:  // the number kinds, and a big number kept as its literal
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
  return Build(text, options, /*first_value_only=*/false);
}

Result<OrderedJson> ParseFirstJson(std::string_view text, const JsonParseOptions& options) {
  // An empty stream has no first value: the end of input is the error.
  if (TrimSpace(text).empty()) return Error("EOF");
  return Build(text, options, /*first_value_only=*/true);
}

Status ParseJsonEvents(std::string_view text, JsonTarget target, nlohmann::json_sax<nlohmann::json>* handler,
                       bool first_value_only) {
  return RunParser(text, target, handler, first_value_only);
}

std::optional<std::string> JsonBigNumber(const OrderedJson& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kBigNumberSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

std::string DumpJson(const OrderedJson& v, JsonDumpForm form) {
  std::string text;
  if (form == JsonDumpForm::kSortedDoubles) {
    SortedDoublesOut out(&text);
    WalkJson(v, /*sorted=*/true, out);
  } else {
    AsReadOut out(&text);
    WalkJson(v, /*sorted=*/false, out);
  }
  return text;
}

bool JsonKeyMatches(std::string_view key, std::string_view name) {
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
