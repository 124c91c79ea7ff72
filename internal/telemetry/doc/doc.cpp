// The path API: documents built and read by dotted paths, the maps on the
// way created as members are added in key order; the common document
// constructor and the event id.
#include "internal/telemetry/doc/doc.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/telemetry/doc/doc_internal.h"

namespace qovi::telemetry {

Value& ValueOps::InsertAt(Value& m, size_t i, std::string_view key, uint32_t id) {
  size_t n = Count(m);
  bool was_big = m.aux() == Value::kBigCount;
  bool big = was_big || n + 1 >= Value::kBigCount;
  MapEntry* old = Entries(m);
  MapEntry* e = old;
  // Members move as their bytes: a value owns what it points to and nothing
  // points into it, so a moved member needs neither a move nor a destructor.
  if (MapCap(n) == n || big != was_big) {
    e = static_cast<MapEntry*>(Alloc(MapCap(n + 1) * sizeof(MapEntry), big));
    if (i > 0) std::memcpy(static_cast<void*>(e), old, i * sizeof(MapEntry));
    if (n > i) std::memcpy(static_cast<void*>(e + i + 1), old + i, (n - i) * sizeof(MapEntry));
    Free(old, MapCap(n) * sizeof(MapEntry), was_big);
    m.set_payload(e);
  } else if (n > i) {
    std::memmove(static_cast<void*>(e + i + 1), e + i, (n - i) * sizeof(MapEntry));
  }
  if (big) m.set_aux(Value::kBigCount);
  SetCount(m, n + 1, e);
  MapEntry* slot = new (&e[i]) MapEntry();
  slot->key_ = id;
  if (slot->key_ == MapEntry::kOwnedKey) {
    slot->value_.raw_[0] = Value::kTagKeyBox;
    slot->value_.set_payload(new KeyBox{std::string(key), Value()});
  }
  return slot->mutable_value();
}

size_t ValueOps::IndexOf(const Value& m, std::string_view key, uint64_t prefix, uint32_t id) {
  const size_t n = Count(m);
  const MapEntry* e = Entries(m);
  if (id != MapEntry::kOwnedKey && n <= kScanned) {
    for (size_t j = 0; j < n; ++j) {
      if (e[j].key_ == id) return j;
    }
    return n;
  }
  const size_t i = LowerBound(m, key, prefix);
  return i < n && Key(e[i]) == key ? i : n;
}

Value& ValueOps::FindOrInsert(Value& m, std::string_view key, uint64_t prefix, uint32_t id) {
  const size_t i = IndexOf(m, key, prefix, id);
  if (i < Count(m)) return Entries(m)[i].mutable_value();
  return InsertAt(m, LowerBound(m, key, prefix), key, id);
}


void Doc::Set(std::string_view path, Value v) {
  if (ValueOps::Ignored(v)) return;
  if (!root_.is_map()) root_ = Value::EmptyMap();
  Value* node = &root_;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      ValueOps::FindOrInsert(*node, path.substr(start)) = std::move(v);
      return;
    }
    const std::string_view key = path.substr(start, dot - start);
    const uint64_t prefix = KeyPrefix(key);
    node = &ValueOps::ChildMap(*node, key, prefix, ValueOps::Intern(key, prefix));
    start = dot + 1;
  }
}

Value& ValueOps::ChildMap(Value& node, std::string_view key, uint64_t prefix, uint32_t id) {
  Value& child = FindOrInsert(node, key, prefix, id);
  // A shared map is frozen: this document changes a copy of its own.
  if (child.tag() == Value::kTagShared) child = Value(child.SharedTarget());
  if (!child.is_map()) child = Value::EmptyMap();
  return child;
}

Path::Path(std::string_view dotted) : text_(dotted) {
  if (text_.size() > UINT32_MAX) std::abort();  // a path is a constant of the program
  size_t start = 0;
  for (;;) {
    const size_t dot = text_.find('.', start);
    const size_t end = dot == std::string::npos ? text_.size() : dot;
    Segment s;
    s.at = static_cast<uint32_t>(start);
    s.size = static_cast<uint32_t>(end - start);
    const std::string_view k = key(s);
    s.prefix = KeyPrefix(k);
    s.id = ValueOps::Intern(k, s.prefix);
    segments_.push_back(s);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
}

const Value* ValueOps::FindMember(const Value& m, std::string_view key, uint64_t prefix, uint32_t id) {
  const Value& t = m.target();
  if (t.tag() != Value::kTagMap) return nullptr;
  const size_t i = IndexOf(t, key, prefix, id);
  return i < Count(t) ? &MemberValue(Entries(t)[i]) : nullptr;
}

Value& Doc::Slot(const Path& path) {
  if (!root_.is_map()) root_ = Value::EmptyMap();
  Value* node = &root_;
  const size_t last = path.segments_.size() - 1;
  for (size_t i = 0; i < last; ++i) {
    const Path::Segment& s = path.segments_[i];
    node = &ValueOps::ChildMap(*node, path.key(s), s.prefix, s.id);
  }
  const Path::Segment& s = path.segments_[last];
  return ValueOps::FindOrInsert(*node, path.key(s), s.prefix, s.id);
}

void Doc::Set(const Path& path, Value v) {
  if (!ValueOps::Ignored(v)) Slot(path) = std::move(v);
}

bool Doc::SetIfAbsent(const Path& path, Value v) {
  if (ValueOps::Ignored(v)) return false;
  // A member is never null, so a null one is the one just inserted.
  Value& slot = Slot(path);
  if (!slot.is_null()) return false;
  slot = std::move(v);
  return true;
}

uint64_t Doc::SetEachIfAbsent(std::span<const std::pair<Path, Value>> members) {
  if (members.size() > 64) std::abort();  // the result has no bit for more
  if (!root_.is_map()) root_ = Value::EmptyMap();
  const size_t n = ValueOps::Count(root_);
  // The one-pass merge is for one-segment interned keys in ascending order
  // into a map of ordinary size; anything else is added one by one.
  bool merge = root_.aux() != Value::kBigCount && n + members.size() < Value::kBigCount;
  for (size_t i = 0; merge && i < members.size(); ++i) {
    const Path& p = members[i].first;
    merge = p.segments_.size() == 1 && p.segments_[0].id != MapEntry::kOwnedKey &&
            (i == 0 || members[i - 1].first.text() < p.text());
  }
  uint64_t not_stored = 0;
  if (!merge) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (!SetIfAbsent(members[i].first, members[i].second)) not_stored |= uint64_t{1} << i;
    }
    return not_stored;
  }
  // One walk through both key orders finds where each new member goes and
  // whether its key is there already.
  MapEntry* old = ValueOps::Entries(root_);
  size_t at[64];
  size_t added = 0;
  size_t run = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [p, v] = members[i];
    const Path::Segment& s = p.segments_[0];
    while (run < n && ValueOps::KeyBefore(old[run], p.key(s), s.prefix)) ++run;
    at[i] = run;
    if (ValueOps::Ignored(v) || (run < n && old[run].key_ == s.id)) {
      not_stored |= uint64_t{1} << i;
    } else {
      ++added;
    }
  }
  if (added == 0) return not_stored;
  // Members move as their bytes, as when a map grows.
  auto* e = static_cast<MapEntry*>(ValueOps::Alloc(ValueOps::MapCap(n + added) * sizeof(MapEntry), false));
  size_t from = 0, to = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if ((not_stored >> i & 1) != 0) continue;
    if (at[i] > from) std::memcpy(static_cast<void*>(e + to), old + from, (at[i] - from) * sizeof(MapEntry));
    to += at[i] - from;
    from = at[i];
    MapEntry* slot = new (&e[to++]) MapEntry();
    slot->key_ = members[i].first.segments_[0].id;
    new (&slot->value_) Value(members[i].second);  // over a null, which owns nothing
  }
  if (n > from) std::memcpy(static_cast<void*>(e + to), old + from, (n - from) * sizeof(MapEntry));
  ValueOps::Free(old, ValueOps::MapCap(n) * sizeof(MapEntry), false);
  root_.set_payload(e);
  ValueOps::SetCount(root_, n + added, e);
  return not_stored;
}

DocShape::DocShape(std::span<const std::string_view> paths) : paths_(paths.begin(), paths.end()) {
  if (paths_.size() >= (size_t{1} << 20)) std::abort();  // a map's count must fit its 24 bits
  std::vector<std::vector<std::string_view>> segments(paths_.size());
  for (size_t i = 0; i < paths_.size(); ++i) {
    const std::string_view path = paths_[i];
    for (size_t start = 0;;) {
      const size_t dot = path.find('.', start);
      segments[i].push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  // Key order is the order of the segments, compared bytewise one by one;
  // a path's extensions follow it straight away in that order.
  sorted_.resize(paths_.size());
  for (size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = static_cast<uint32_t>(i);
  std::ranges::sort(sorted_, [&](uint32_t a, uint32_t b) {
    return std::ranges::lexicographical_compare(segments[a], segments[b]);
  });
  for (size_t k = 1; k < sorted_.size(); ++k) {
    const auto& before = segments[sorted_[k - 1]];
    const auto& after = segments[sorted_[k]];
    if (before.size() <= after.size() && std::equal(before.begin(), before.end(), after.begin())) std::abort();
  }
  // The maps, each one's members side by side in nodes_, made level by
  // level: a map's leaves share their first `depth` segments.
  nodes_.push_back(Node{0, kMap, 0, 0, 0, static_cast<uint32_t>(sorted_.size())});
  const auto fill = [&](auto& self, uint32_t at, size_t depth) -> void {
    const uint32_t first = static_cast<uint32_t>(nodes_.size());
    for (uint32_t k = nodes_[at].first_leaf; k < nodes_[at].end_leaf;) {
      const std::string_view key = segments[sorted_[k]][depth];
      uint32_t end = k + 1;
      while (end < nodes_[at].end_leaf && segments[sorted_[end]][depth] == key) ++end;
      Node child;
      child.id = ValueOps::Intern(key);
      owned_keys_ = owned_keys_ || child.id == kNotInterned;
      child.slot = segments[sorted_[k]].size() == depth + 1 ? sorted_[k] : kMap;
      child.first_leaf = k;
      child.end_leaf = end;
      nodes_.push_back(child);
      k = end;
    }
    nodes_[at].first_child = first;
    nodes_[at].end_child = static_cast<uint32_t>(nodes_.size());
    for (uint32_t c = first; c < nodes_[at].end_child; ++c) {
      if (nodes_[c].slot == kMap) self(self, c, depth + 1);
    }
  };
  if (!sorted_.empty()) fill(fill, 0, 0);
}

bool DocShape::Kept::Any(uint32_t begin, uint32_t end) const {
  if (end - begin == 1) return (words[begin / 64] >> (begin % 64) & 1) != 0;  // a leaf
  for (uint32_t k = begin; k < end;) {
    const uint64_t word = words[k / 64] >> (k % 64);
    const uint32_t span = std::min<uint32_t>(end - k, 64 - k % 64);
    if ((span == 64 ? word : word & ((uint64_t{1} << span) - 1)) != 0) return true;
    k += span;
  }
  return false;
}

Value DocShape::BuildMap(const Node& n, std::span<Value> values, Kept kept) const {
  // Which members are kept, noted once for up to 64 of them.
  const uint32_t members = n.end_child - n.first_child;
  uint64_t kept_members = 0;
  size_t count = 0;
  for (uint32_t c = 0; c < members; ++c) {
    const Node& child = nodes_[n.first_child + c];
    if (!kept.Any(child.first_leaf, child.end_leaf)) continue;
    if (c < 64) kept_members |= uint64_t{1} << c;
    ++count;
  }
  Value m = ValueOps::NewMap(count);
  size_t i = 0;
  for (uint32_t c = 0; c < members; ++c) {
    const Node& child = nodes_[n.first_child + c];
    if (c < 64 ? (kept_members >> c & 1) == 0 : !kept.Any(child.first_leaf, child.end_leaf)) continue;
    ValueOps::PlaceMember(m, i++, child.id,
                          child.slot != kMap ? std::move(values[child.slot]) : BuildMap(child, values, kept));
  }
  return m;
}

Doc DocShape::Build(std::span<Value> values) const {
  if (values.size() != paths_.size()) std::abort();
  Doc d;
  if (owned_keys_) {
    // Keys that have no index are kept by their members, as Set keeps them.
    for (uint32_t i : sorted_) d.Set(paths_[i], std::move(values[i]));
    return d;
  }
  // The bits on the stack for a shape of up to 256 paths, most of them.
  uint64_t on_stack[4] = {};
  std::vector<uint64_t> on_heap;
  uint64_t* words = on_stack;
  if (sorted_.size() > 256) {
    on_heap.resize((sorted_.size() + 63) / 64);
    words = on_heap.data();
  }
  bool any = false;
  for (uint32_t k = 0; k < sorted_.size(); ++k) {
    if (ValueOps::Ignored(values[sorted_[k]])) continue;
    words[k / 64] |= uint64_t{1} << (k % 64);
    any = true;
  }
  if (any) d.root_ = BuildMap(nodes_[0], values, Kept{words});
  return d;
}

const Value* Doc::Get(const Path& path) const {
  const Value* node = &root_;
  for (const Path::Segment& s : path.segments_) {
    node = ValueOps::FindMember(*node, path.key(s), s.prefix, s.id);
    if (node == nullptr) return nullptr;
  }
  return node;
}

void Doc::SetAll(std::vector<std::pair<std::string, Value>>& fields) {
  // Segment by segment is bytewise with the dot below every other byte: a
  // key sorts before the keys it is a prefix of, and before what follows it
  // after its dot.
  auto path_less = [](std::string_view a, std::string_view b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end()) return ib != b.end();
    if (ib == b.end()) return false;
    if (*ia == '.' || *ib == '.') return *ia == '.';
    return static_cast<unsigned char>(*ia) < static_cast<unsigned char>(*ib);
  };
  if (fields.size() <= kSetAllInTurn) {
    for (auto& [path, v] : fields) Set(path, std::move(v));
    return;
  }
  // The fields stay where they are; their order is sorted, equal paths by
  // their place.
  std::vector<uint32_t> order(fields.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto before = [&](uint32_t x, uint32_t y) {
    if (path_less(fields[x].first, fields[y].first)) return true;
    if (path_less(fields[y].first, fields[x].first)) return false;
    return x < y;
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  for (uint32_t i : order) Set(fields[i].first, std::move(fields[i].second));
}

void Doc::SetMember(std::string_view key, Value v) {
  if (ValueOps::Ignored(v)) return;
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

void NewValues(std::string_view kind, std::string_view dataset, const base::Instant& t,
               std::span<Value, kNewFields> out) {
  out[0] = t.UTC().RFC3339Nano();
  out[1] = kind;
  out[2] = dataset;
  out[3] = "qovi";
}

Doc New(std::string_view kind, std::string_view dataset, const base::Instant& t) {
  static const DocShape shape(kNewPaths);
  Value values[kNewFields];
  NewValues(kind, dataset, t, values);
  return shape.Build(values);
}

std::string EventID(std::string_view a, std::string_view b, std::string_view c) {
  const std::string_view zero("\0", 1);
  base::Sha256Digest digest = base::Sha256({a, zero, b, zero, c});
  return base::HexEncode(std::span<const uint8_t>(digest.data(), 20));
}

}  // namespace qovi::telemetry
