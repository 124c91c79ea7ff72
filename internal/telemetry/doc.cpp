#include "internal/telemetry/doc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace qovi::telemetry {

// ---------------------------------------------------------------------------
// Interned keys.
//
// Almost every key is a literal of the code ("event", "dataset", "host"), so
// each distinct key is stored once for the life of the process and a member
// holds its 32-bit index. Readers resolve an index without a lock: the table
// is a fixed array of chunks that are published once and never move. The
// table is bounded (log content can bring any number of distinct keys); keys
// past the bound, or longer than kMaxInternedKey, are owned by their member.

namespace {

constexpr size_t kMaxInternedKey = 64;
constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 64;
constexpr uint32_t kMaxKeys = kChunkSize * kMaxChunks;  // 65536 keys, at most 4 MiB
constexpr uint32_t kNotInterned = 0xFFFFFFFF;

struct KeyInfo {
  const char* data;
  uint32_t size;
  // True when the key needs no escaping in JSON, so the encoder copies it.
  bool plain;
};

// Published chunks; an index handed out is always in a published chunk, and
// its entry was written before the index left the table's lock.
constinit std::atomic<KeyInfo*> g_chunks[kMaxChunks] = {};

struct KeyTable {
  std::mutex mu;
  std::unordered_map<std::string_view, uint32_t> ids;  // guarded by mu
  uint32_t next = 0;                                   // guarded by mu
  char* arena = nullptr;                               // guarded by mu
  size_t arena_left = 0;                               // guarded by mu
};

KeyTable& Table() {
  // Never destroyed: documents may be encoded by threads still running while
  // static destructors run.
  static KeyTable* table = new KeyTable;
  return *table;
}

// Bytes that a JSON text can hold as they are: printable ASCII other than the
// quote, the backslash and the three characters that are always escaped.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

bool IsPlain(std::string_view s) {
  for (unsigned char c : s) {
    if (!kPlain[c]) return false;
  }
  return true;
}

const KeyInfo& KeyAt(uint32_t id) {
  KeyInfo* chunk = g_chunks[id >> kChunkBits].load(std::memory_order_acquire);
  return chunk[id & (kChunkSize - 1)];
}

std::string_view KeyText(uint32_t id) {
  const KeyInfo& k = KeyAt(id);
  return {k.data, k.size};
}

// A small per-thread cache in front of the table's lock: slot by hash, the
// hit verified against the table, so a stale slot is only a miss.
constexpr size_t kCacheSlots = 512;
thread_local uint32_t t_cache[kCacheSlots];  // index + 1; 0 when empty

uint32_t InternSlow(std::string_view key, size_t hash) {
  KeyTable& t = Table();
  std::lock_guard lock(t.mu);
  if (auto it = t.ids.find(key); it != t.ids.end()) {
    t_cache[hash % kCacheSlots] = it->second + 1;
    return it->second;
  }
  if (t.next >= kMaxKeys) return kNotInterned;
  uint32_t id = t.next;
  uint32_t chunk_index = id >> kChunkBits;
  KeyInfo* chunk = g_chunks[chunk_index].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new KeyInfo[kChunkSize]();
    g_chunks[chunk_index].store(chunk, std::memory_order_release);
  }
  if (t.arena_left < key.size()) {
    constexpr size_t kArenaBlock = 16384;
    t.arena = new char[kArenaBlock];
    t.arena_left = kArenaBlock;
  }
  char* data = t.arena;
  if (!key.empty()) std::memcpy(data, key.data(), key.size());
  t.arena += key.size();
  t.arena_left -= key.size();
  chunk[id & (kChunkSize - 1)] =
      KeyInfo{data, static_cast<uint32_t>(key.size()), IsPlain(key)};
  t.ids.emplace(std::string_view(data, key.size()), id);
  ++t.next;
  t_cache[hash % kCacheSlots] = id + 1;
  return id;
}

}  // namespace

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

  void Put(char c) {
    if (len_ == cap_) Open(1);
    p_[len_++] = c;
  }
  void Put(std::string_view v) {
    if (cap_ - len_ < v.size()) Open(v.size());
    if (!v.empty()) std::memcpy(p_ + len_, v.data(), v.size());
    len_ += v.size();
  }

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

  void Open(size_t n = 0) {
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

// Helpers with access to the private representation.
struct ValueOps {
  struct KeyBox {
    std::string key;
    Value value;
  };

  static_assert(kNotInterned == MapEntry::kOwnedKey);

  static uint32_t Intern(std::string_view key) {
    if (key.size() > kMaxInternedKey) return MapEntry::kOwnedKey;
    size_t hash = std::hash<std::string_view>{}(key);
    uint32_t slot = t_cache[hash % kCacheSlots];
    if (slot != 0 && KeyText(slot - 1) == key) return slot - 1;
    return InternSlow(key, hash);
  }

  // Heap payloads: count elements; at kBigCount and above the count is kept
  // in 8 bytes in front of the payload.
  static void* Alloc(size_t bytes, bool big) {
    if (!big) return ::operator new(bytes);
    char* base = static_cast<char*>(::operator new(bytes + 8));
    return base + 8;
  }
  static void Free(void* p, bool big) {
    if (p == nullptr) return;
    ::operator delete(big ? static_cast<char*>(p) - 8 : p);
  }
  static void SetCount(Value& v, size_t n, void* payload) {
    if (n < Value::kBigCount && v.aux() != Value::kBigCount) {
      v.set_aux(static_cast<uint32_t>(n));
    } else {
      v.set_aux(Value::kBigCount);
      uint64_t n64 = n;
      std::memcpy(static_cast<char*>(payload) - 8, &n64, 8);
    }
  }

  // Capacity of a map of n members: exact while small, then steps of 1.5x
  // and 2x, so a map never wastes more than a third of its array.
  static size_t MapCap(size_t n) {
    if (n <= 4) return n;
    size_t p = 4;
    for (;;) {
      if (p >= n) return p;
      size_t q = p + p / 2;
      if (q >= n) return q;
      p *= 2;
    }
  }

  static MapEntry* Entries(const Value& m) { return m.payload<MapEntry*>(); }

  // Index of the first member whose key is not below key.
  static size_t LowerBound(const Value& m, std::string_view key) {
    MapEntry* e = Entries(m);
    size_t lo = 0, hi = m.count();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (e[mid].key() < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // Inserts a null member with key at position i and returns its value.
  static Value& InsertAt(Value& m, size_t i, std::string_view key) {
    size_t n = m.count();
    bool was_big = m.aux() == Value::kBigCount;
    bool big = was_big || n + 1 >= Value::kBigCount;
    MapEntry* old = Entries(m);
    MapEntry* e = old;
    if (MapCap(n) == n || big != was_big) {
      e = static_cast<MapEntry*>(Alloc(MapCap(n + 1) * sizeof(MapEntry), big));
      for (size_t j = 0; j < i; ++j) new (&e[j]) MapEntry(std::move(old[j]));
      for (size_t j = i; j < n; ++j) new (&e[j + 1]) MapEntry(std::move(old[j]));
      for (size_t j = 0; j < n; ++j) old[j].~MapEntry();
      Free(old, was_big);
      m.set_payload(e);
    } else {
      for (size_t j = n; j > i; --j) {
        new (&e[j]) MapEntry(std::move(e[j - 1]));
        e[j - 1].~MapEntry();
      }
    }
    if (big) m.set_aux(Value::kBigCount);
    SetCount(m, n + 1, e);
    MapEntry* slot = new (&e[i]) MapEntry();
    slot->key_ = Intern(key);
    if (slot->key_ == MapEntry::kOwnedKey) {
      slot->value_.raw_[0] = Value::kTagKeyBox;
      slot->value_.set_payload(new KeyBox{std::string(key), Value()});
    }
    return slot->mutable_value();
  }

  // The member under key, inserted (null) when missing.
  static Value& FindOrInsert(Value& m, std::string_view key) {
    size_t i = LowerBound(m, key);
    if (i < m.count()) {
      MapEntry& e = Entries(m)[i];
      if (e.key() == key) return e.mutable_value();
    }
    return InsertAt(m, i, key);
  }

  static void AppendText(Out& out, std::string_view s, bool plain) {
    if (plain) {
      out.Put('"');
      out.Put(s);
      out.Put('"');
    } else {
      out.Through([s](std::string* str) { base::AppendJsonString(str, s); });
    }
  }

  static void AppendInt(Out& out, auto v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.Put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }

  static void AppendKey(Out& out, const MapEntry& e) {
    if (e.key_ == MapEntry::kOwnedKey) {
      std::string_view k = e.key();
      AppendText(out, k, IsPlain(k));
    } else {
      const KeyInfo& k = KeyAt(e.key_);
      AppendText(out, {k.data, k.size}, k.plain);
    }
  }

  // Encode of a map, noting where a member `key` would be encoded: *slot is
  // the offset just past the members whose keys sort before it (or past the
  // "{"), *before and *after whether members precede or follow that place.
  static bool EncodeMapNoting(const Value& m, std::string_view key, Out& out, const char** bad,
                              size_t* slot, bool* before, bool* after) {
    out.Put('{');
    bool first = true;
    bool noted = false;
    *before = false;
    *after = false;
    for (const MapEntry& e : m.members()) {
      if (!noted && !(e.key() < key)) {
        *slot = out.size();
        noted = true;
        *before = !first;
        *after = true;
      }
      if (!first) out.Put(',');
      first = false;
      AppendKey(out, e);
      out.Put(':');
      if (!Encode(e.value(), out, bad)) return false;
    }
    if (!noted) {
      *slot = out.size();
      *before = !first;
    }
    out.Put('}');
    return true;
  }

  // Returns false on a value that cannot be encoded, naming it in *bad.
  static bool Encode(const Value& v, Out& out, const char** bad) {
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
        for (const Value& item : v.list()) {
          if (!first) out.Put(',');
          first = false;
          if (!Encode(item, out, bad)) return false;
        }
        out.Put(']');
        return true;
      }
      case Value::kTagMap: {
        out.Put('{');
        bool first = true;
        for (const MapEntry& e : v.members()) {
          if (!first) out.Put(',');
          first = false;
          AppendKey(out, e);
          out.Put(':');
          if (!Encode(e.value(), out, bad)) return false;
        }
        out.Put('}');
        return true;
      }
      default: {
        std::string_view s = v.text();
        AppendText(out, s, IsPlain(s));
        return true;
      }
    }
  }
};

// ---------------------------------------------------------------------------
// Value

Value::Value(const char* s) {
  Clear();
  if (s != nullptr) SetText(s);
}

Value::Value(std::string_view s) {
  Clear();
  SetText(s);
}

Value::Value(const std::string& s) {
  Clear();
  SetText(s);
}

Value::Value(long long v) noexcept {
  Clear();
  raw_[0] = kTagInt;
  set_payload<int64_t>(v);
}

Value::Value(unsigned long long v) noexcept {
  Clear();
  if (v <= static_cast<unsigned long long>(INT64_MAX)) {
    raw_[0] = kTagInt;
    set_payload<int64_t>(static_cast<int64_t>(v));
  } else {
    raw_[0] = kTagUint;
    set_payload<uint64_t>(v);
  }
}

Value::Value(double v) noexcept {
  Clear();
  raw_[0] = kTagDouble;
  set_payload<double>(v);
}

Value::Value(bool v) noexcept {
  Clear();
  raw_[0] = kTagBool;
  set_payload<bool>(v);
}

namespace {

template <class It>
Value MakeList(It first, size_t n) {
  std::vector<Value> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i, ++first) items.emplace_back(*first);
  return Value(std::move(items));
}

}  // namespace

Value::Value(const std::vector<std::string>& list) : Value(MakeList(list.begin(), list.size())) {}
Value::Value(const std::vector<std::string_view>& list)
    : Value(MakeList(list.begin(), list.size())) {}
Value::Value(const std::vector<int64_t>& list) : Value(MakeList(list.begin(), list.size())) {}
Value::Value(const std::vector<double>& list) : Value(MakeList(list.begin(), list.size())) {}

Value::Value(std::vector<Value> list) {
  Clear();
  raw_[0] = kTagList;
  size_t n = list.size();
  if (n == 0) return;
  bool big = n >= kBigCount;
  Value* items = static_cast<Value*>(ValueOps::Alloc(n * sizeof(Value), big));
  for (size_t i = 0; i < n; ++i) new (&items[i]) Value(std::move(list[i]));
  set_payload(items);
  if (big) set_aux(kBigCount);
  ValueOps::SetCount(*this, n, items);
}

namespace {

std::vector<Value> MapsToValues(std::vector<Doc> maps) {
  std::vector<Value> items;
  items.reserve(maps.size());
  for (Doc& d : maps) items.emplace_back(std::move(d));
  return items;
}

}  // namespace

Value::Value(std::vector<Doc> maps) : Value(MapsToValues(std::move(maps))) {}

Value::Value(Doc map) {
  if (map.root_.is_map()) {
    std::memcpy(raw_, map.root_.raw_, sizeof raw_);
    map.root_.Clear();
  } else {
    Clear();
    raw_[0] = kTagMap;
  }
}

Value Value::EmptyMap() {
  Value v;
  v.raw_[0] = kTagMap;
  return v;
}

void Value::SetText(std::string_view s) {
  if (s.size() <= kShortMax) {
    raw_[0] = static_cast<uint8_t>(kTagShort + s.size());
    if (!s.empty()) std::memcpy(raw_ + 1, s.data(), s.size());
    return;
  }
  bool big = s.size() >= kBigCount;
  char* data = static_cast<char*>(ValueOps::Alloc(s.size(), big));
  std::memcpy(data, s.data(), s.size());
  raw_[0] = kTagText;
  set_payload(data);
  if (big) set_aux(kBigCount);
  ValueOps::SetCount(*this, s.size(), data);
}

size_t Value::count() const {
  uint32_t a = aux();
  if (a != kBigCount) return a;
  uint64_t n;
  std::memcpy(&n, payload<const char*>() - 8, 8);
  return static_cast<size_t>(n);
}

void Value::Destroy() noexcept {
  switch (tag()) {
    case kTagText:
      ValueOps::Free(payload<void*>(), aux() == kBigCount);
      break;
    case kTagList: {
      Value* items = payload<Value*>();
      size_t n = count();
      for (size_t i = 0; i < n; ++i) items[i].~Value();
      ValueOps::Free(items, aux() == kBigCount);
      break;
    }
    case kTagMap: {
      MapEntry* e = payload<MapEntry*>();
      size_t n = count();
      for (size_t i = 0; i < n; ++i) e[i].~MapEntry();
      ValueOps::Free(e, aux() == kBigCount);
      break;
    }
    case kTagKeyBox:
      delete payload<ValueOps::KeyBox*>();
      break;
    default:
      break;
  }
  Clear();
}

Value::Value(const Value& other) {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  bool big = other.aux() == kBigCount;
  switch (other.tag()) {
    case kTagText: {
      size_t n = other.count();
      char* data = static_cast<char*>(ValueOps::Alloc(n, big));
      std::memcpy(data, other.payload<const char*>(), n);
      set_payload(data);
      if (big) ValueOps::SetCount(*this, n, data);
      break;
    }
    case kTagList: {
      size_t n = other.count();
      if (n == 0) break;
      const Value* src = other.payload<const Value*>();
      Value* items = static_cast<Value*>(ValueOps::Alloc(n * sizeof(Value), big));
      for (size_t i = 0; i < n; ++i) new (&items[i]) Value(src[i]);
      set_payload(items);
      if (big) ValueOps::SetCount(*this, n, items);
      break;
    }
    case kTagMap: {
      size_t n = other.count();
      if (n == 0) break;
      const MapEntry* src = other.payload<const MapEntry*>();
      MapEntry* e =
          static_cast<MapEntry*>(ValueOps::Alloc(ValueOps::MapCap(n) * sizeof(MapEntry), big));
      for (size_t i = 0; i < n; ++i) new (&e[i]) MapEntry(src[i]);
      set_payload(e);
      if (big) ValueOps::SetCount(*this, n, e);
      break;
    }
    case kTagKeyBox:
      set_payload(new ValueOps::KeyBox(*other.payload<const ValueOps::KeyBox*>()));
      break;
    default:
      break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // other may live inside this value (a member of this map): detach it
    // before destroying what this value held.
    unsigned char moved[sizeof raw_];
    std::memcpy(moved, other.raw_, sizeof raw_);
    other.Clear();
    Destroy();
    std::memcpy(raw_, moved, sizeof raw_);
  }
  return *this;
}

Value::Kind Value::kind() const {
  switch (tag()) {
    case kTagInt:
      return Kind::kInt;
    case kTagUint:
      return Kind::kUint;
    case kTagDouble:
      return Kind::kDouble;
    case kTagBool:
      return Kind::kBool;
    case kTagText:
      return Kind::kText;
    case kTagList:
      return Kind::kList;
    case kTagMap:
      return Kind::kMap;
    default:
      return tag() >= kTagShort ? Kind::kText : Kind::kNull;
  }
}

std::string_view Value::text() const {
  uint8_t t = tag();
  if (t >= kTagShort) {
    return {reinterpret_cast<const char*>(raw_ + 1), static_cast<size_t>(t - kTagShort)};
  }
  if (t == kTagText) return {payload<const char*>(), count()};
  return {};
}

int64_t Value::int_value() const { return tag() == kTagInt ? payload<int64_t>() : 0; }
uint64_t Value::uint_value() const { return tag() == kTagUint ? payload<uint64_t>() : 0; }
double Value::double_value() const { return tag() == kTagDouble ? payload<double>() : 0; }
bool Value::bool_value() const { return tag() == kTagBool && payload<bool>(); }

std::span<const Value> Value::list() const {
  if (tag() != kTagList || count() == 0) return {};
  return {payload<const Value*>(), count()};
}

std::span<const MapEntry> Value::members() const {
  if (tag() != kTagMap || count() == 0) return {};
  return {payload<const MapEntry*>(), count()};
}

const Value* Value::Find(std::string_view key) const {
  if (tag() != kTagMap) return nullptr;
  size_t i = ValueOps::LowerBound(*this, key);
  if (i >= count()) return nullptr;
  const MapEntry& e = payload<const MapEntry*>()[i];
  return e.key() == key ? &e.value() : nullptr;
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

Status EncodeCompactNotingEventID(const Doc& doc, std::string* str, std::optional<MemberSlot>* slot,
                                  std::span<const EncodedMember> known) {
  slot->reset();
  const Value& root = doc.AsValue();
  const Value* event = root.Find("event");
  const bool note = event != nullptr && event->is_map() && event->Find("id") == nullptr;
  Out out(str);
  const size_t mark = out.size();
  const char* bad = nullptr;
  MemberSlot at;
  bool ok = true;
  size_t k = 0;
  out.Put('{');
  bool first = true;
  for (const MapEntry& e : root.members()) {
    if (!first) out.Put(',');
    first = false;
    ValueOps::AppendKey(out, e);
    out.Put(':');
    const std::string_view key = e.key();
    while (k < known.size() && known[k].key < key) ++k;
    if (k < known.size() && known[k].key == key) {
      out.Put(known[k].json);
    } else if (note && &e.value() == event) {
      ok = ValueOps::EncodeMapNoting(e.value(), "id", out, &bad, &at.offset, &at.after_member, &at.before_member);
    } else {
      ok = ValueOps::Encode(e.value(), out, &bad);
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

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kText:
      return a.text() == b.text();
    case Value::Kind::kInt:
      return a.int_value() == b.int_value();
    case Value::Kind::kUint:
      return a.uint_value() == b.uint_value();
    case Value::Kind::kDouble:
      return a.double_value() == b.double_value();
    case Value::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Value::Kind::kList:
      return std::ranges::equal(a.list(), b.list());
    case Value::Kind::kMap:
      return std::ranges::equal(a.members(), b.members(), [](const MapEntry& x, const MapEntry& y) {
        return x.key() == y.key() && x.value() == y.value();
      });
  }
  return false;
}

// ---------------------------------------------------------------------------
// MapEntry

std::string_view MapEntry::key() const {
  if (key_ == kOwnedKey) return value_.payload<const ValueOps::KeyBox*>()->key;
  return KeyText(key_);
}

const Value& MapEntry::value() const {
  if (key_ == kOwnedKey) return value_.payload<const ValueOps::KeyBox*>()->value;
  return value_;
}

Value& MapEntry::mutable_value() {
  if (key_ == kOwnedKey) return value_.payload<ValueOps::KeyBox*>()->value;
  return value_;
}

// ---------------------------------------------------------------------------
// Doc

namespace {

bool Ignored(const Value& v) { return v.is_null() || (v.is_text() && v.text().empty()); }

}  // namespace

void Doc::Set(std::string_view path, Value v) {
  if (Ignored(v)) return;
  if (!root_.is_map()) root_ = Value::EmptyMap();
  Value* node = &root_;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      ValueOps::FindOrInsert(*node, path.substr(start)) = std::move(v);
      return;
    }
    Value& child = ValueOps::FindOrInsert(*node, path.substr(start, dot - start));
    if (!child.is_map()) child = Value::EmptyMap();
    node = &child;
    start = dot + 1;
  }
}

void Doc::SetMember(std::string_view key, Value v) {
  if (Ignored(v)) return;
  if (!root_.is_map()) root_ = Value::EmptyMap();
  ValueOps::FindOrInsert(root_, key) = std::move(v);
}

const Value* Doc::Get(std::string_view path) const {
  const Value* node = &root_;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string_view seg =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    node = node->Find(seg);
    if (node == nullptr || dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

std::string Doc::String(std::string_view path) const {
  const Value* v = Get(path);
  return v != nullptr && v->is_text() ? std::string(v->text()) : std::string();
}

const Value& Doc::AsValue() const {
  static const Value* const empty = new Value(Value::EmptyMap());
  return root_.is_map() ? root_ : *empty;
}

Doc New(std::string_view kind, std::string_view dataset, const base::Instant& t) {
  Doc d;
  d.Set("@timestamp", t.UTC().RFC3339Nano());
  d.Set("event.kind", kind);
  d.Set("event.dataset", dataset);
  d.Set("event.module", "qovi");
  return d;
}

std::string EventID(std::string_view a, std::string_view b, std::string_view c) {
  const std::string_view zero("\0", 1);
  base::Sha256Digest digest = base::Sha256({a, zero, b, zero, c});
  return base::HexEncode(std::span<const uint8_t>(digest.data(), 20));
}

}  // namespace qovi::telemetry
