// Telemetry documents: every observation the agent delivers is a Doc, a
// nested map from dotted field paths to values, encoded as one compact JSON
// object per line with map keys in sorted order.
//
// Documents are built in large numbers and the log collector may hold tens of
// thousands at once, so the representation is compact: a value is 12 bytes
// (numbers and booleans inline, texts of up to 11 bytes inline, longer texts,
// lists and maps behind one owning pointer), and a map is a sorted array of
// 16-byte members whose keys are interned (a key is a 32-bit index into a
// process-wide table that is never freed). Keys that are long, or that arrive
// once the table is full (keys taken from log content), are owned by their
// member instead, so the table stays bounded.
//
// A Doc and a Value are owned by whoever builds them and are not shared
// between threads without synchronisation (one caller at a time). Interning is
// thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/instant.h"
#include "internal/base/result.h"

namespace qovi::telemetry {

class Doc;
class MapEntry;

// One value of a document: null, text, number (signed or unsigned integer,
// double), boolean, list or map. Copying copies deeply (a shared value's
// copies share its frozen tree).
class Value {
 public:
  enum class Kind : uint8_t { kNull, kText, kInt, kUint, kDouble, kBool, kList, kMap };

  Value() noexcept { Clear(); }
  Value(std::monostate) noexcept { Clear(); }  // NOLINT: implicit by design
  // A null pointer is the null value.
  Value(const char* s);         // NOLINT
  Value(std::string_view s);    // NOLINT
  Value(const std::string& s);  // NOLINT
  Value(int v) noexcept : Value(static_cast<long long>(v)) {}  // NOLINT
  Value(long v) noexcept : Value(static_cast<long long>(v)) {}  // NOLINT
  Value(long long v) noexcept;  // NOLINT
  Value(unsigned v) noexcept : Value(static_cast<unsigned long long>(v)) {}       // NOLINT
  Value(unsigned long v) noexcept : Value(static_cast<unsigned long long>(v)) {}  // NOLINT
  // Values up to INT64_MAX are stored as signed integers.
  Value(unsigned long long v) noexcept;  // NOLINT
  Value(double v) noexcept;              // NOLINT
  Value(bool v) noexcept;                // NOLINT
  Value(const std::vector<std::string>& list);       // NOLINT
  Value(const std::vector<std::string_view>& list);  // NOLINT
  Value(const std::vector<int64_t>& list);           // NOLINT
  Value(const std::vector<double>& list);            // NOLINT
  Value(std::vector<Value> list);                    // NOLINT
  Value(std::vector<Doc> maps);                      // NOLINT
  // A nested map (the document's members are moved in).
  Value(Doc map);  // NOLINT
  // An empty plain map.
  static Value EmptyMap();
  // v frozen, for a value that many documents carry alike: copies of the
  // result share one tree (a copy costs a count, not the tree) and its
  // encoding, worked out here once. Reading it is reading v; a Set through a
  // path that descends into it gives that document its own copy first.
  static Value Shared(Value v);

  Value(const Value& other);
  Value(Value&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.Clear();
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (OwnsHeap()) Release();
  }

  Kind kind() const;
  bool is_null() const { return tag() == kTagNull; }
  bool is_text() const { return kind() == Kind::kText; }
  bool is_map() const { return target().tag() == kTagMap; }
  bool is_list() const { return target().tag() == kTagList; }
  bool is_number() const {
    const uint8_t t = target().tag();
    return t == kTagInt || t == kTagUint || t == kTagDouble;
  }

  // The text; empty when the value is not a text.
  std::string_view text() const;
  // Integer readings; 0 when the value is not of that kind.
  int64_t int_value() const;
  uint64_t uint_value() const;
  double double_value() const;
  bool bool_value() const;
  // The elements of a list; empty when the value is not a list.
  std::span<const Value> list() const;
  // The members of a map in key order; empty when the value is not a map.
  std::span<const MapEntry> members() const;
  // The member of a map under key (no path splitting); null when absent or
  // when the value is not a map.
  const Value* Find(std::string_view key) const;

  // Appends the compact JSON form (map keys sorted). NaN and infinities
  // cannot be encoded: the error is "json: unsupported value: NaN" (or
  // "+Inf", "-Inf") and *out is left as it was.
  Status EncodeJson(std::string* out) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Doc;
  friend class MapEntry;
  friend struct ValueOps;

  // Layout: raw_[0] is the tag; raw_[1..3] a 24-bit count (heap texts, lists,
  // maps; kBigCount means the count sits in 8 bytes before the payload);
  // raw_[4..11] the payload (integer, double, bool or pointer). Short texts
  // use raw_[1..11] for their bytes, their length in the tag.
  static constexpr uint8_t kTagNull = 0, kTagInt = 1, kTagUint = 2, kTagDouble = 3,
                           kTagBool = 4, kTagText = 5, kTagList = 6, kTagMap = 7,
                           kTagKeyBox = 8, kTagShared = 9, kTagShort = 16;
  static constexpr size_t kShortMax = 11;
  static constexpr uint32_t kBigCount = 0xFFFFFF;

  uint8_t tag() const { return raw_[0]; }
  // The value read: the frozen tree of a shared value, else this one.
  const Value& target() const { return tag() == kTagShared ? SharedTarget() : *this; }
  const Value& SharedTarget() const;
  void Clear() noexcept {
    std::memset(raw_, 0, sizeof raw_);
  }
  // Whether the value holds something on the heap (a long text, a list, a
  // map, an owned key's box, a share of a frozen tree).
  bool OwnsHeap() const { return tag() >= kTagText && tag() <= kTagShared; }
  // Frees what the value holds, leaving its bytes as they were: for the
  // destructor and for an assignment that overwrites them.
  void Release() noexcept;
  void SetText(std::string_view s);

  template <class T>
  T payload() const {
    T v;
    std::memcpy(&v, raw_ + 4, sizeof v);
    return v;
  }
  template <class T>
  void set_payload(T v) {
    std::memcpy(raw_ + 4, &v, sizeof v);
  }
  uint32_t aux() const {
    return uint32_t{raw_[1]} | uint32_t{raw_[2]} << 8 | uint32_t{raw_[3]} << 16;
  }
  void set_aux(uint32_t v) {
    raw_[1] = static_cast<uint8_t>(v);
    raw_[2] = static_cast<uint8_t>(v >> 8);
    raw_[3] = static_cast<uint8_t>(v >> 16);
  }
  // Element count of a heap text, list or map.
  size_t count() const;

  alignas(4) unsigned char raw_[12];
};

static_assert(sizeof(Value) == 12);

// One member of a map: its key and its value.
class MapEntry {
 public:
  std::string_view key() const;
  const Value& value() const;

 private:
  friend class Doc;
  friend class Value;
  friend struct ValueOps;
  static constexpr uint32_t kOwnedKey = 0xFFFFFFFF;

  Value& mutable_value();

  uint32_t key_ = kOwnedKey;  // interned key, or kOwnedKey (key kept in a box)
  Value value_;
};

static_assert(sizeof(MapEntry) == 16);

// A dotted path split and with its keys looked up once, for a path that is
// set on every document of a kind (a parser's fields): Doc::Set with a Path
// does what Set with its text does, without the split and the lookups.
class Path {
 public:
  explicit Path(std::string_view dotted);

  std::string_view text() const { return text_; }

 private:
  friend class Doc;
  struct Segment {
    uint32_t at = 0;    // where the key starts in text_
    uint32_t size = 0;  // its length
    uint32_t id = 0;    // its interned index, or MapEntry::kOwnedKey
    uint64_t prefix = 0;
  };
  std::string_view key(const Segment& s) const { return std::string_view(text_).substr(s.at, s.size); }

  std::string text_;
  std::vector<Segment> segments_;
};

// A document: a map whose Set and Get take dotted paths. A nested Doc stored
// in a document becomes a plain nested map; both are treated alike.
class Doc {
 public:
  Doc() = default;

  // Stores v at the dotted path ("a.b.c"; an empty path is the one empty
  // segment, consecutive dots give empty segments). A null value and an empty
  // text are ignored. Every segment but the last descends into the map held
  // there, replacing anything else (or nothing) with a new empty map.
  void Set(std::string_view path, Value v);
  void Set(const Path& path, Value v);
  // Set of every (path, value) in turn; but more than kSetAllInTurn fields
  // (the members of a wide object read from outside data) are taken in path
  // order (segment by segment, keeping the given order among equal paths),
  // so that each map grows at its end, where Sets in another order would
  // cost the square of the map's width. That order builds the same but for
  // paths that lead on through one another ("a" and "a.b"): of those, the
  // longer wins whatever their order. The values are moved from.
  static constexpr size_t kSetAllInTurn = 128;
  void SetAll(std::vector<std::pair<std::string, Value>>& fields);
  // Stores v under one key, without splitting it at dots (a key read from
  // outside data). Null values and empty texts are ignored as by Set.
  void SetMember(std::string_view key, Value v);
  // Set unless the document has a value at the path already (which stays as
  // it is); true when v was stored (never for an ignored value). The maps on
  // the way are made as Set makes them, either way.
  bool SetIfAbsent(const Path& path, Value v);
  // SetIfAbsent of each (path, value) in turn, at most 64 of them; bit i of
  // the result is set where member i was not stored (something was there,
  // or its value is ignored). Keys of one segment in ascending order, as a
  // stamp adds them, are merged into the document in one pass.
  uint64_t SetEachIfAbsent(std::span<const std::pair<Path, Value>> members);

  // The value at the dotted path (whatever its kind, a map included), or null
  // when a segment is missing or a value on the way is not a map. The pointer
  // stays valid until the document is next changed.
  const Value* Get(std::string_view path) const;
  bool Has(std::string_view path) const { return Get(path) != nullptr; }
  const Value* Get(const Path& path) const;
  bool Has(const Path& path) const { return Get(path) != nullptr; }
  // The text at the path; empty when absent or not a text.
  std::string String(std::string_view path) const;

  // The top-level members in key order.
  std::span<const MapEntry> members() const { return root_.members(); }
  bool empty() const { return members().empty(); }

  // Appends the document as one compact JSON object (keys sorted, no line
  // end). NaN and infinities are errors (see Value::EncodeJson); *out is then
  // left as it was.
  Status EncodeCompact(std::string* out) const { return AsValue().EncodeJson(out); }

  // The document as a map value (an empty map when it has no members).
  const Value& AsValue() const;

  friend bool operator==(const Doc& a, const Doc& b) { return a.AsValue() == b.AsValue(); }

 private:
  friend class Value;
  friend class DocShape;
  // The value at the path, inserted (null) when missing, with the maps on
  // the way made as Set makes them.
  Value& Slot(const Path& path);

  Value root_;  // null (no members yet) or a map
};

// A fixed set of dotted paths for documents built whole from one value per
// path (a parser's fields). The paths are sorted and split into their maps
// once, when the shape is made; Build then makes each map at its size with
// its members in order, where Set would look each key up and insert it. No
// path may lead on to another ("a" with "a.b"), and none may repeat: a
// shape that breaks this is a fault of the program, which stops.
class DocShape {
 public:
  explicit DocShape(std::span<const std::string_view> paths);
  DocShape(std::initializer_list<std::string_view> paths)
      : DocShape(std::span<const std::string_view>(paths.begin(), paths.size())) {}

  size_t size() const { return paths_.size(); }

  // What Set of values[i] at path i, for every i, makes of a new document:
  // null values and empty texts are left out, and a map left with nothing
  // with them. The values are moved from; values.size() must be size().
  Doc Build(std::span<Value> values) const;

 private:
  static constexpr uint32_t kMap = UINT32_MAX;  // Node::slot of a map
  struct Node {
    uint32_t id = 0;            // the key's interned index
    uint32_t slot = kMap;       // a leaf's index in the values
    uint32_t first_child = 0;   // a map's members, nodes_[first_child, end_child)
    uint32_t end_child = 0;
    uint32_t first_leaf = 0;    // the leaves under it, sorted_[first_leaf, end_leaf)
    uint32_t end_leaf = 0;
  };
  // Which values are kept, a bit for each in key order (sorted_).
  struct Kept {
    const uint64_t* words;
    bool Any(uint32_t begin, uint32_t end) const;
  };
  Value BuildMap(const Node& n, std::span<Value> values, Kept kept) const;

  std::vector<std::string> paths_;
  std::vector<Node> nodes_;        // nodes_[0] is the document
  std::vector<uint32_t> sorted_;   // the value indices in key order
  bool owned_keys_ = false;        // a key is not interned: Build sets each path
};

// A new document holding "@timestamp" (t in UTC, RFC 3339 with up to nine
// fraction digits), "event.kind", "event.dataset" and "event.module" "qovi",
// each stored with Set (an empty kind or dataset is left out).
Doc New(std::string_view kind, std::string_view dataset, const base::Instant& t);

// New's fields, for a document built whole with more fields of its own
// (DocShape): their paths, and their values in the same order.
inline constexpr std::string_view kNewPaths[] = {"@timestamp", "event.kind", "event.dataset", "event.module"};
inline constexpr size_t kNewFields = std::size(kNewPaths);
void NewValues(std::string_view kind, std::string_view dataset, const base::Instant& t,
               std::span<Value, kNewFields> out);

// Each thread keeps up to 2 MiB of the small blocks its documents freed, for
// the next documents it builds. ReleaseThreadBlocks hands the calling
// thread's back to the allocator: a loop calls it after work that freed many
// documents (a large poll, a run of batches), before trimming the allocator,
// whose pages the kept blocks would otherwise pin for good.
// ThreadBlockBytes is what the calling thread keeps.
void ReleaseThreadBlocks();
size_t ThreadBlockBytes();

// A stable document identifier: the first 20 bytes of the SHA-256 digest of
// a, a zero byte, b, a zero byte and c, as 40 lower-case hex characters.
std::string EventID(std::string_view a, std::string_view b, std::string_view c);

// The host identity fields: "hostname", "os.name", ... to their values. A key
// becomes the path "host." followed by the key when a document is stamped, so
// a dotted key nests.
using HostFields = std::map<std::string, Value, std::less<>>;

}  // namespace qovi::telemetry
