// Values: their compact representation, construction, copying, reading and
// comparison (the layout is in doc.h, the helpers in doc_internal.h).
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "internal/telemetry/doc/doc_internal.h"

namespace qovi::telemetry {

// Each thread's cache of freed blocks, one singly linked list per head slot plus their byte total;
// constinit, so it is initialized without any dynamic step and can be reached before the drain is
// constructed and after it has run.
constinit thread_local BlockCache t_blocks = {};

namespace {

// Leaves every list head null and the byte total at zero, so calling it again is harmless.
void freeCachedBlocks(BlockCache& cache) {
  for (void*& head : cache.head) {
    while (head != nullptr) {
      // A cached block keeps the link to the next block in its own first word, so the link must be
      // read before the block is deleted.
      void* next = *static_cast<void**>(head);
      ::operator delete(head);
      head = next;
    }
  }
  cache.bytes = 0;
}

// Frees the thread's cached blocks when the thread ends; blocks freed after
// that (by thread-local or static objects destroyed later) go straight back.
struct BlockCacheDrain {
  bool registered = false;
  ~BlockCacheDrain() {
    BlockCache& cache = t_blocks;
    cache.ended = true;
    freeCachedBlocks(cache);
  }
};

thread_local BlockCacheDrain t_drain;

}  // namespace

// Enables caching for the calling thread, and refuses with false once that thread's drain has run,
// because blocks cached after that point would never be freed.
bool ArmBlockCache() {
  BlockCache& cache = t_blocks;
  if (cache.ended) return false;
  t_drain.registered = true;  // constructs the drain, so that it runs at thread exit
  cache.armed = true;
  return true;
}

// Frees only the calling thread's blocks and leaves the armed and ended flags untouched, so the
// thread goes on caching afterwards.
void ReleaseThreadBlocks() { freeCachedBlocks(t_blocks); }

size_t ThreadBlockBytes() { return t_blocks.bytes; }

// Clear comes first because SetText writes over raw_ without releasing anything; a null pointer
// leaves the value as Clear left it.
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
  // Values that fit int64 are stored as ints, and operator== compares kinds first, so Value(5ull)
  // == Value(5ll); 2^63 and above keep kTagUint. Value(5ull).uint_value() is checked against
  // kTagUint and therefore misses.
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

// Each element goes through the Value constructor for the iterator's element type, and the
// finished vector then goes to the list constructor.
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
  // An empty list keeps the tag with no heap block.
  if (n == 0) return;
  // The size class is chosen once here, and aux records it so that Release and the copy
  // constructor pass the same flag to Free and Alloc.
  bool big = n >= kBigCount;
  Value* items = static_cast<Value*>(ValueOps::Alloc(n * sizeof(Value), big));
  // Placement new is needed because Alloc returns raw memory.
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

// Ownership of the root map's storage moves over byte for byte, and the Doc's root is cleared so
// its destructor does not free that storage a second time. A root that is not a map yields an
// empty map.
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

// The compact JSON is encoded once and kept in the box; if encoding fails, the JSON is left empty.
// A value that is already shared is returned as it is, so boxes never nest.
Value Value::Shared(Value v) {
  if (v.tag() == kTagShared) return v;
  auto* box = new ValueOps::SharedBox{std::move(v), {}};
  if (!box->value.EncodeJson(&box->json).ok()) box->json.clear();
  Value out;
  out.raw_[0] = kTagShared;
  out.set_payload(box);
  return out;
}

const Value& Value::SharedTarget() const { return ValueOps::Box(*this).value; }

void Value::SetText(std::string_view s) {
  // Short texts live inline after the tag byte, and the tag carries the length: "abc" gets tag
  // kTagShort+3 with its bytes at raw_[1..3]. Longer texts go to a heap block tagged kTagText.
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

size_t Value::count() const { return ValueOps::Count(*this); }

// Frees only the storage and does not reset raw_, so callers must Clear or overwrite the value
// afterwards.
void Value::Release() noexcept {
  switch (tag()) {
    case kTagText:
      ValueOps::Free(payload<void*>(), count(), aux() == kBigCount);
      break;
    case kTagList: {
      Value* items = payload<Value*>();
      size_t n = count();
      for (size_t i = 0; i < n; ++i) items[i].~Value();
      ValueOps::Free(items, n * sizeof(Value), aux() == kBigCount);
      break;
    }
    case kTagMap: {
      MapEntry* e = payload<MapEntry*>();
      size_t n = count();
      for (size_t i = 0; i < n; ++i) e[i].~MapEntry();
      // The map block is sized by MapCap(n), the same size the copy constructor allocates.
      ValueOps::Free(e, ValueOps::MapCap(n) * sizeof(MapEntry), aux() == kBigCount);
      break;
    }
    case kTagKeyBox:
      delete payload<ValueOps::KeyBox*>();
      break;
    case kTagShared: {
      auto* box = payload<ValueOps::SharedBox*>();
      // The last holder deletes the box. acq_rel ensures that other holders' earlier use of the
      // box comes before the delete.
      if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
      break;
    }
    default:
      break;
  }
}

Value::Value(const Value& other) {
  // The raw copy carries inline texts, scalars, the tag and aux; each heap kind below then gets a
  // block of its own, and for big blocks the count is set again against the new block.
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
      // An empty list or map keeps the copied bytes and owns no heap block.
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
    case kTagShared:
      // Copies share the box, and a relaxed increment is enough because the source already holds a
      // reference.
      payload<ValueOps::SharedBox*>()->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

// The copy is built before anything is released, so if an allocation throws, *this is left
// unchanged.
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
    // other ends up cleared, so its destructor frees nothing that this value now owns.
    std::memcpy(moved, other.raw_, sizeof raw_);
    other.Clear();
    if (OwnsHeap()) Release();
    std::memcpy(raw_, moved, sizeof raw_);
  }
  return *this;
}

Value::Kind Value::kind() const {
  if (tag() == kTagShared) return SharedTarget().kind();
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
      // Tags from kTagShort upward are inline texts of length tag minus kTagShort.
      return tag() >= kTagShort ? Kind::kText : Kind::kNull;
  }
}

std::string_view Value::text() const { return ValueOps::Text(*this); }

// Each accessor looks through a shared box via target() and reads only what passes PayloadIf's tag
// check.
int64_t Value::int_value() const { return ValueOps::PayloadIf<int64_t>(target(), kTagInt); }
uint64_t Value::uint_value() const { return ValueOps::PayloadIf<uint64_t>(target(), kTagUint); }
double Value::double_value() const { return ValueOps::PayloadIf<double>(target(), kTagDouble); }
bool Value::bool_value() const { return ValueOps::PayloadIf<bool>(target(), kTagBool); }

std::span<const Value> Value::list() const { return ValueOps::List(*this); }

std::span<const MapEntry> Value::members() const { return ValueOps::Members(*this); }

// Entries are searched by LowerBound, so a hit requires an exact key match: with keys "a" and "c",
// Find("b") stops at "c" and returns null, and Find("d") runs past the end and returns null.
const Value* Value::Find(std::string_view key) const {
  const Value& m = target();
  if (m.tag() != kTagMap) return nullptr;
  size_t i = ValueOps::LowerBound(m, key);
  if (i >= m.count()) return nullptr;
  const MapEntry& e = m.payload<const MapEntry*>()[i];
  return ValueOps::Key(e) == key ? &ValueOps::MemberValue(e) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match first, so int 5 and double 5.0 are unequal. Doubles use ==, so a NaN makes a
  // value unequal to its own copy.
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
      // Lists compare element by element through this same operator, recursing into nested values.
      return std::ranges::equal(a.list(), b.list());
    case Value::Kind::kMap:
      // Members compare in stored order, key and value alike.
      return std::ranges::equal(a.members(), b.members(), [](const MapEntry& x, const MapEntry& y) {
        return x.key() == y.key() && x.value() == y.value();
      });
  }
  return false;
}

// ---------------------------------------------------------------------------
// MapEntry

std::string_view MapEntry::key() const { return ValueOps::Key(*this); }

const Value& MapEntry::value() const { return ValueOps::MemberValue(*this); }

Value& MapEntry::mutable_value() {
  // A member whose key_ is kOwnedKey keeps its value inside the KeyBox held by value_, so the
  // box's value is returned in place of value_ itself.
  if (key_ == kOwnedKey) return value_.payload<ValueOps::KeyBox*>()->value;
  return value_;
}

}  // namespace qovi::telemetry
