#include "internal/base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace qovi::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes a JSON string takes over as they stand: printable ASCII other than
// the quote, the backslash and the HTML-significant "<", ">", "&" (escaped so
// that documents can be embedded in HTML by the peers that show them).
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Where the escapes go: a string, or a buffer known to have room.
struct StringSink {
  std::string* s;
  void append(const char* p, size_t n) { s->append(p, n); }
};
struct BufferSink {
  char* p;
  void append(const char* q, size_t n) {
    if (n == 0) return;
    std::memcpy(p, q, n);
    p += n;
  }
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "PlainRun reads the first flagged byte from the low end");

// The end of the run of plain bytes that starts at i: sixteen bytes at a
// time while they are all plain (most of a log line is), then bytewise.
size_t PlainRun(const unsigned char* p, size_t i, size_t n) {
  // Read as signed bytes, one comparison finds both the controls and every
  // byte from 0x80 up; '"' and '&' differ only in bit 2, '<' and '>' only in
  // bit 1, so each pair is one comparison too.
  using V = signed char __attribute__((vector_size(16)));
  while (n - i >= 16) {
    V v;
    std::memcpy(&v, p + i, 16);
    const auto flagged = (v < 0x20) | ((v | 0x04) == 0x26) | ((v | 0x02) == 0x3E) | (v == 0x5C);
    uint64_t lo, hi;
    std::memcpy(&lo, &flagged, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&flagged) + 8, 8);
    if ((lo | hi) != 0) return i + (lo != 0 ? __builtin_ctzll(lo) / 8 : 8 + __builtin_ctzll(hi) / 8);
    i += 16;
  }
  while (i < n && kPlainByte[p[i]]) ++i;
  return i;
}

template <class Sink>
void AppendEscapedAscii(Sink& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xf]};
      out.append(esc, sizeof esc);
      return;
    }
  }
}

// Appends the body of a JSON string (no quotes): s with the writer's escapes.
template <class Sink>
void StringBody(Sink& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    i = PlainRun(p, i, n);
    if (i == n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      AppendEscapedAscii(out, b);
      start = ++i;
      continue;
    }
    char32_t r;
    const size_t len = DecodeUtf8(p + i, n - i, &r);
    if (len == 0) {
      // Each byte that starts no valid sequence becomes one escaped
      // replacement character.
      out.append(s.data() + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but they end lines in JavaScript.
      out.append(s.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
}

void AppendStringBody(std::string* out, std::string_view s) {
  StringSink sink{out};
  StringBody(sink, s);
}

// ---------------------------------------------------------------------------
// Raw values are checked, compacted (or re-indented at the place they go),
// and their strings given the writer's escapes (invalid UTF-8 included,
// replaced as in any other string). An unchecked copy could carry a
// line feed into a line-delimited stream, or a document that does not parse.

class RawCopier {
 public:
  RawCopier(std::string* out, std::string_view in, int indent, size_t depth)
      : out_(out), in_(in), indent_(indent), depth_(depth) {}

  // True when the input is one JSON value with blanks around it at most.
  bool Run() {
    std::string open;  // the containers open: '{' or '['
    enum class Want { kValue, kFirstElement, kFirstMember, kMember, kAfter };
    Want want = Want::kValue;
    for (;;) {
      SkipBlanks();
      if (want == Want::kAfter && open.empty()) return pos_ == in_.size();
      if (pos_ == in_.size()) return false;
      const char c = in_[pos_];
      switch (want) {
        case Want::kFirstElement:
          if (c == ']') {
            ++pos_;
            open.pop_back();
            out_->push_back(']');
            want = Want::kAfter;
            continue;
          }
          Newline(open.size());
          [[fallthrough]];
        case Want::kValue:
          if (c == '{' || c == '[') {
            if (open.size() >= kMaxNesting) return false;
            ++pos_;
            open.push_back(c);
            out_->push_back(c);
            want = c == '{' ? Want::kFirstMember : Want::kFirstElement;
            continue;
          }
          if (!Scalar()) return false;
          want = Want::kAfter;
          continue;
        case Want::kFirstMember:
          if (c == '}') {
            ++pos_;
            open.pop_back();
            out_->push_back('}');
            want = Want::kAfter;
            continue;
          }
          Newline(open.size());
          [[fallthrough]];
        case Want::kMember:
          if (c != '"' || !String()) return false;
          SkipBlanks();
          if (pos_ == in_.size() || in_[pos_] != ':') return false;
          ++pos_;
          out_->push_back(':');
          if (indent_ > 0) out_->push_back(' ');
          want = Want::kValue;
          continue;
        case Want::kAfter:
          if (c == ',') {
            ++pos_;
            out_->push_back(',');
            Newline(open.size());
            want = open.back() == '{' ? Want::kMember : Want::kValue;
            continue;
          }
          if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
            ++pos_;
            open.pop_back();
            Newline(open.size());
            out_->push_back(c);
            continue;
          }
          return false;
      }
    }
  }

 private:
  // A raw value nested deeper than this is refused, so that the stack of
  // open brackets stays bounded whatever the text.
  static constexpr size_t kMaxNesting = 10000;

  void SkipBlanks() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  void Newline(size_t open) {
    if (indent_ == 0) return;
    out_->push_back('\n');
    out_->append(static_cast<size_t>(indent_) * (depth_ + open), ' ');
  }

  bool Scalar() {
    const char c = in_[pos_];
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (in_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        out_->append(lit);
        return true;
      }
    }
    return false;
  }

  bool Digit() const { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; }

  bool Number() {
    const size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (!Digit()) return false;
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!Digit()) return false;
      while (Digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digit()) return false;
      while (Digit()) ++pos_;
    }
    out_->append(in_.substr(start, pos_ - start));
    return true;
  }

  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // The string whose opening quote is at pos_; its own escapes are kept.
  bool String() {
    ++pos_;
    out_->push_back('"');
    size_t run = pos_;  // start of the bytes not yet copied
    while (pos_ < in_.size()) {
      const unsigned char b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"') {
        AppendStringBody(out_, in_.substr(run, pos_ - run));
        out_->push_back('"');
        ++pos_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        AppendStringBody(out_, in_.substr(run, pos_ - run));
        if (pos_ + 1 >= in_.size()) return false;
        const char e = in_[pos_ + 1];
        size_t len = 2;
        if (e == 'u') {
          if (pos_ + 6 > in_.size()) return false;
          for (size_t k = pos_ + 2; k < pos_ + 6; ++k) {
            if (!IsHex(in_[k])) return false;
          }
          len = 6;
        } else if (e == '\0' || std::strchr("\"\\/bfnrt", e) == nullptr) {
          return false;
        }
        out_->append(in_.substr(pos_, len));
        pos_ += len;
        run = pos_;
        continue;
      }
      ++pos_;
    }
    return false;
  }

  std::string* out_;
  std::string_view in_;
  int indent_;
  size_t depth_;
  size_t pos_ = 0;
};

}  // namespace

JsonWriter::JsonWriter(std::string* out, int indent) : out_(out), indent_(indent < 0 ? 0 : indent) {}

void JsonWriter::Newline() {
  if (indent_ == 0) return;
  out_->push_back('\n');
  out_->append(static_cast<size_t>(indent_) * empty_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_->push_back(',');
  empty_.back() = false;
  Newline();
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  out_->push_back(bracket);
  empty_.push_back(true);
}

void JsonWriter::Close(char bracket) {
  if (empty_.empty()) {
    ok_ = false;
    return;
  }
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty) Newline();
  out_->push_back(bracket);
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_->push_back(':');
  if (indent_ > 0) out_->push_back(' ');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!AppendJsonNumber(out_, v)) {
    ok_ = false;
    out_->append("null");
  }
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_->append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_->append("null");
}

void JsonWriter::StringMember(std::string_view key, std::string_view value) {
  Key(key);
  String(value);
}

void JsonWriter::OptionalStringMember(std::string_view key, std::string_view value) {
  if (!value.empty()) StringMember(key, value);
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (!AppendJsonRaw(out_, json, indent_, empty_.size())) ok_ = false;
}

bool AppendJsonRaw(std::string* out, std::string_view json, int indent, size_t depth) {
  const size_t mark = out->size();
  if (json.empty()) {
    out->append("null");
    return true;
  }
  out->reserve(out->size() + json.size());
  if (RawCopier(out, json, indent < 0 ? 0 : indent, depth).Run()) return true;
  out->resize(mark);
  out->append("null");
  return false;
}

void AppendJsonString(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  AppendStringBody(out, s);
  out->push_back('"');
}

char* WriteJsonString(char* dst, std::string_view s) {
  BufferSink sink{dst};
  sink.append("\"", 1);
  StringBody(sink, s);
  sink.append("\"", 1);
  return sink.p;
}

bool AppendJsonNumber(std::string* out, double v) {
  if (!std::isfinite(v)) return false;
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    // "1e-07" becomes "1e-7"; positive exponents here have two digits or more.
    const size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out->append(sci.substr(0, n - 2));
      out->push_back(sci[n - 1]);
    } else {
      out->append(sci);
    }
    return true;
  }
  AppendDecimal(out, v);
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  const size_t first_bad = FirstInvalidUtf8(s);
  if (first_bad == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, first_bad));
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = first_bad;
  size_t start = i;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    const size_t len = DecodeUtf8(p + i, s.size() - i, &r);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\xEF\xBF\xBD");
      start = ++i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, s.size() - start);
  return out;
}

bool ValidUtf8(std::string_view s) { return FirstInvalidUtf8(s) == s.size(); }

}  // namespace qovi::base
