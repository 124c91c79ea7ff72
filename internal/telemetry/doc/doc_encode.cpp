// The encoder: a value as compact JSON with map keys in sorted order, and the
// encoding that notes where stamping puts "event.id".
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <string>

#include "internal/base/json.h"
#include "internal/telemetry/doc/doc_internal.h"
#include "internal/telemetry/doc/stamp_encoding.h"

namespace qovi::telemetry {

// The encoder's output: a string written through a raw pointer, its length
// settled once at the end. The encoder appends a byte at a time, and
// std::string's own appends check and store the length on every one.
class Out {
 public:
  explicit Out(std::string* s) : s_(s), len_(s->size()) { Open(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { s_->resize(len_); }

  size_t size() const { return len_; }
  void Truncate(size_t n) { len_ = n; }

  [[gnu::always_inline]] void Put(char c) {
    if (len_ == cap_) [[unlikely]] Open(1);
    p_[len_++] = c;
  }
  [[gnu::always_inline]] void Put(std::string_view v) {
    if (cap_ - len_ < v.size()) [[unlikely]] Open(v.size());
    if (!v.empty()) std::memcpy(p_ + len_, v.data(), v.size());
    len_ += v.size();
  }

  // Room for n more bytes: where they start. Advance(end) then takes what
  // was written up to end.
  char* Room(size_t n) {
    if (cap_ - len_ < n) Open(n);
    return p_ + len_;
  }
  void Advance(const char* end) { len_ = static_cast<size_t>(end - p_); }

  // Runs f on the string itself, for the appenders that take one.
  template <class F>
  auto Through(F&& f) {
    s_->resize(len_);
    struct Reopen {
      Out* out;
      ~Reopen() {
        out->len_ = out->s_->size();
        out->Open();
      }
    } reopen{this};
    return f(s_);
  }

 private:
  // Room opened at a time: the string zero-fills what it is resized over,
  // so the room is kept small even in a large buffer.
  static constexpr size_t kRoom = 1024;

  [[gnu::noinline]] void Open(size_t n = 0) {
    // Past its capacity the string grows geometrically.
    s_->resize(len_ + std::max(n, kRoom));
    p_ = s_->data();
    cap_ = s_->size();
  }

  std::string* s_;
  char* p_ = nullptr;
  size_t len_;
  size_t cap_ = 0;
};

namespace {

// Texts up to this size that need escapes are written straight into the
// output, in room for the worst case; longer ones through the string.
constexpr size_t kEscapedInPlace = 4096;

// A text known to need no escapes (plain) is copied between quotes; any
// other is escaped as it is copied, in one pass.
void AppendText(Out& out, std::string_view s, bool plain) {
  if (plain) {
    out.Put('"');
    out.Put(s);
    out.Put('"');
  } else if (s.size() <= kEscapedInPlace) {
    out.Advance(base::WriteJsonString(out.Room(base::JsonStringBound(s.size())), s));
  } else {
    out.Through([s](std::string* str) { base::AppendJsonString(str, s); });
  }
}

void AppendInt(Out& out, auto v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.Put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

}  // namespace

void ValueOps::AppendKey(Out& out, const MapEntry& e) {
  if (e.key_ != MapEntry::kOwnedKey) {
    const KeyInfo& k = KeyAt(e.key_);
    if (k.plain) {
      // The table keeps a plain key between its quotes and the colon.
      out.Put(std::string_view(k.data - 1, k.size + 3));
      return;
    }
    AppendText(out, {k.data, k.size}, false);
  } else {
    std::string_view k = Key(e);
    AppendText(out, k, false);
  }
  out.Put(':');
}

bool ValueOps::EncodeMapNoting(const Value& m, std::string_view key, Out& out, const char** bad, size_t* slot,
                               bool* before, bool* after) {
  out.Put('{');
  bool first = true;
  bool noted = false;
  *before = false;
  *after = false;
  for (const MapEntry& e : Members(m)) {
    if (!noted && !(Key(e) < key)) {
      *slot = out.size();
      noted = true;
      *before = !first;
      *after = true;
    }
    if (!first) out.Put(',');
    first = false;
    AppendKey(out, e);
    if (!Encode(MemberValue(e), out, bad)) return false;
  }
  if (!noted) {
    *slot = out.size();
    *before = !first;
  }
  out.Put('}');
  return true;
}

bool ValueOps::Encode(const Value& v, Out& out, const char** bad) {
  switch (v.tag()) {
    case Value::kTagNull:
      out.Put("null");
      return true;
    case Value::kTagInt:
      AppendInt(out, v.payload<int64_t>());
      return true;
    case Value::kTagUint:
      AppendInt(out, v.payload<uint64_t>());
      return true;
    case Value::kTagDouble: {
      double d = v.payload<double>();
      if (!out.Through([d](std::string* str) { return base::AppendJsonNumber(str, d); })) {
        *bad = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
        return false;
      }
      return true;
    }
    case Value::kTagBool:
      out.Put(v.payload<bool>() ? "true" : "false");
      return true;
    case Value::kTagList: {
      out.Put('[');
      bool first = true;
      for (const Value& item : List(v)) {
        if (!first) out.Put(',');
        first = false;
        if (!Encode(item, out, bad)) return false;
      }
      out.Put(']');
      return true;
    }
    case Value::kTagShared: {
      const SharedBox& box = Box(v);
      if (box.json.empty()) return Encode(box.value, out, bad);
      out.Put(box.json);
      return true;
    }
    case Value::kTagMap: {
      out.Put('{');
      bool first = true;
      for (const MapEntry& e : Members(v)) {
        if (!first) out.Put(',');
        first = false;
        AppendKey(out, e);
        if (!Encode(MemberValue(e), out, bad)) return false;
      }
      out.Put('}');
      return true;
    }
    default: {
      std::string_view s = Text(v);
      AppendText(out, s, false);
      return true;
    }
  }
}

Status Value::EncodeJson(std::string* str) const {
  Out out(str);
  const size_t mark = out.size();
  const char* bad = nullptr;
  if (!ValueOps::Encode(*this, out, &bad)) {
    out.Truncate(mark);
    return Error(std::string("json: unsupported value: ") + bad);
  }
  return OkStatus();
}

Status EncodeCompactNotingEventID(const Doc& doc, std::string* str, std::optional<MemberSlot>* slot) {
  slot->reset();
  const Value& root = doc.AsValue();
  const Value* event = root.Find("event");
  const bool note = event != nullptr && event->is_map() && event->Find("id") == nullptr;
  Out out(str);
  const size_t mark = out.size();
  const char* bad = nullptr;
  MemberSlot at;
  bool ok = true;
  out.Put('{');
  bool first = true;
  for (const MapEntry& e : ValueOps::Members(root)) {
    if (!first) out.Put(',');
    first = false;
    ValueOps::AppendKey(out, e);
    const Value& value = ValueOps::MemberValue(e);
    if (note && &value == event) {
      ok = ValueOps::EncodeMapNoting(value, "id", out, &bad, &at.offset, &at.after_member, &at.before_member);
    } else {
      ok = ValueOps::Encode(value, out, &bad);
    }
    if (!ok) break;
  }
  if (!ok) {
    out.Truncate(mark);
    return Error(std::string("json: unsupported value: ") + bad);
  }
  out.Put('}');
  if (note) {
    at.offset -= mark;
    *slot = at;
  }
  return OkStatus();
}

}  // namespace qovi::telemetry
