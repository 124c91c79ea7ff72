// The one JSON writer of the system.
//
// Output is exactly what the agent's peers and stored files expect: compact or
// two-space indented ("key": value, one member per line, "{}" / "[]" when
// empty, no trailing newline); "<", ">", "&", U+2028 and U+2029 written as
// \u003c-style escapes; each byte of invalid UTF-8 written as the escape
// \ufffd (the replacement character), never an exception;
// numbers in the shortest form that reads back to the same double, integral
// values without ".0", exponent form below 1e-6 and from 1e21 ("1e-7",
// "1e+21"). NaN and infinities cannot be encoded: Double() marks the writer
// failed and writes null in their place.
//
// The writer emits members in the order it is given them: records pass their
// declared order, maps their keys sorted. One caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qovi::base {

class JsonWriter {
 public:
  // Appends to *out. indent 0 writes compact JSON, 2 the two-space form.
  explicit JsonWriter(std::string* out, int indent = 0);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // An already encoded JSON value. It is checked, compacted (or re-indented to its place in the indented form)
  // and its strings get the escapes above; text that is not one JSON value
  // marks the writer failed and writes null. An empty text writes null.
  void Raw(std::string_view json);

  // A member whose value is a string: Key then String. The optional form
  // writes nothing for an empty value (a member "left out when empty").
  void StringMember(std::string_view key, std::string_view value);
  void OptionalStringMember(std::string_view key, std::string_view value);

  // False once a value could not be encoded (NaN, an infinity, a raw text
  // that is not JSON) or containers were closed that were not open.
  bool ok() const { return ok_; }

 private:
  // A container's opening and closing bracket, with what comes before them.
  void Open(char bracket);
  void Close(char bracket);
  void BeforeValue();
  void Newline();

  std::string* out_;
  int indent_;
  bool ok_ = true;
  // One entry per open container: true while it has no member yet.
  std::vector<bool> empty_;
  bool after_key_ = false;
};

// Appends s as a quoted JSON string with the escapes above.
void AppendJsonString(std::string* out, std::string_view s);

// The most bytes the quoted JSON string of n bytes of text can take: every
// byte may become a six-byte escape.
constexpr size_t JsonStringBound(size_t n) { return 6 * n + 2; }
// Writes s as a quoted JSON string at dst, which has room for
// JsonStringBound(s.size()) bytes; returns the end of what was written.
char* WriteJsonString(char* dst, std::string_view s);

// Appends v in the number form above. Returns false (and appends nothing) for
// NaN and infinities.
bool AppendJsonNumber(std::string* out, double v);

// Appends json as Raw() writes it, indented for a value at the given depth of
// open containers. Returns false (and appends null) when json is not one
// JSON value.
bool AppendJsonRaw(std::string* out, std::string_view json, int indent = 0, size_t depth = 0);

// s with every invalid UTF-8 sequence replaced by U+FFFD (one replacement per
// byte that starts no valid sequence). Use it before handing outside text to
// nlohmann's parser.
std::string SanitizeUtf8(std::string_view s);

// True when s is valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace qovi::base
