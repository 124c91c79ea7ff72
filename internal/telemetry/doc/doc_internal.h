// The document's representation as its own four files share it: the table of
// interned keys (doc_keys.cpp), values and their storage (doc_value.cpp), the
// encoder (doc_encode.cpp) and the path API (doc.cpp). Nothing outside the
// document library includes this.
//
// What every file reads on a hot path (a key's text, a member's key, the
// element count) is inline here, so the split costs no call per member.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "internal/telemetry/doc/doc.h"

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

inline constexpr size_t kMaxInternedKey = 64;
inline constexpr uint32_t kChunkBits = 10;
inline constexpr uint32_t kChunkSize = 1u << kChunkBits;
inline constexpr uint32_t kMaxChunks = 64;
inline constexpr uint32_t kMaxKeys = kChunkSize * kMaxChunks;  // 65536 keys, at most 4.2 MiB of key text
inline constexpr uint32_t kNotInterned = 0xFFFFFFFF;

struct KeyInfo {
  // The key's bytes; in the table they stand between a quote and the two
  // bytes "\":", so that a plain key's JSON form is data - 1 for size + 3.
  const char* data;
  uint32_t size;
  // True when the key needs no escaping in JSON, so the encoder copies it.
  bool plain;
  // KeyPrefix of the key: most keys differ in their first eight bytes, so
  // two keys are ordered by one comparison of integers.
  uint64_t prefix;
};

// The key's first eight bytes as a big-endian integer, zero-padded: when two
// keys' prefixes differ they order as the keys do.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "KeyPrefix assembles the bytes little-endian first");

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t KeyPrefix(std::string_view key) {
  const char* p = key.data();
  const size_t n = key.size();
  uint64_t v;  // the bytes in memory order, little-endian
  if (n >= 8) {
    v = Load64(p);
  } else if (n >= 4) {
    // Two loads that overlap in the middle cover four to seven bytes.
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    v = uint64_t{lo} | uint64_t{hi} << (8 * (n - 4));
  } else if (n > 0) {
    const auto b = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    v = b(0) | b(n / 2) << (8 * (n / 2)) | b(n - 1) << (8 * (n - 1));
  } else {
    v = 0;
  }
  return __builtin_bswap64(v);
}

// Published chunks; an index handed out is always in a published chunk, and
// its entry was written before the index left the table's lock.
extern constinit std::atomic<KeyInfo*> g_key_chunks[kMaxChunks];

// A small per-thread cache in front of the table's lock: each key has two
// slots by its hash, the hit verified against the table, so a stale slot is
// only a miss. Two slots keep two keys that share one from taking it from
// each other on every document.
inline constexpr size_t kKeyCacheSlots = 1024;
extern constinit thread_local uint32_t t_key_cache[kKeyCacheSlots];  // index + 1; 0 when empty

inline size_t KeySlot1(size_t hash) { return hash % kKeyCacheSlots; }
inline size_t KeySlot2(size_t hash) { return (hash >> 32) % kKeyCacheSlots; }
// Where a key just looked up in the table goes: its first slot if that is
// free, else its second.
void CacheKey(size_t hash, uint32_t id);

// Bytes that a JSON text can hold as they are: printable ASCII other than the
// quote, the backslash and the three characters that are always escaped.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
inline constexpr std::array<bool, 256> kPlain = MakePlainTable();

inline bool IsPlain(std::string_view s) {
  for (unsigned char c : s) {
    if (!kPlain[c]) return false;
  }
  return true;
}

inline const KeyInfo& KeyAt(uint32_t id) {
  KeyInfo* chunk = g_key_chunks[id >> kChunkBits].load(std::memory_order_acquire);
  return chunk[id & (kChunkSize - 1)];
}

inline std::string_view KeyText(uint32_t id) {
  const KeyInfo& k = KeyAt(id);
  return {k.data, k.size};
}

// The table's own path: looks the key up under the lock, adding it while
// there is room; kNotInterned when the table is full.
uint32_t InternSlow(std::string_view key, size_t hash);

// ---------------------------------------------------------------------------
// Small blocks.
//
// A document is dozens of small blocks (map arrays, texts, lists), built a
// part of a poll at a time and freed together once spooled. Each thread
// keeps the small blocks it frees, by size class, up to kBlockCacheBytes,
// and takes them back before asking malloc: building the next part costs a
// pop per block instead of a trip through the allocator's bins. Under
// AddressSanitizer blocks go straight back, so a use after free is still
// caught.

// Sixteen classes, 24 to 264 bytes in steps of 16: the sizes malloc's
// chunks hold, so a block rounded up to its class takes no more memory than
// the size asked for would have.
inline constexpr size_t kBlockClasses = 16;
inline constexpr size_t kCachedBlock = 264;
inline constexpr size_t kBlockCacheBytes = 2 << 20;

constexpr size_t BlockClass(size_t bytes) { return bytes > 24 ? (bytes - 9) / 16 : 0; }
constexpr size_t BlockClassSize(size_t c) { return 16 * c + 24; }
static_assert(BlockClass(24) == 0 && BlockClass(25) == 1 && BlockClass(40) == 1 && BlockClass(41) == 2);
static_assert(BlockClass(kCachedBlock) == kBlockClasses - 1 && BlockClassSize(kBlockClasses - 1) == kCachedBlock);

struct BlockCache {
  void* head[kBlockClasses];
  size_t bytes;
  bool armed;  // the thread's drain is registered
  bool ended;  // the thread is ending: blocks go straight back
};
extern constinit thread_local BlockCache t_blocks;
// Registers the thread's drain, which frees the cache when the thread
// ends; false once it has run.
bool ArmBlockCache();

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCacheBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kCacheBlocks = false;
#else
inline constexpr bool kCacheBlocks = true;
#endif
#else
inline constexpr bool kCacheBlocks = true;
#endif

// ---------------------------------------------------------------------------
// Helpers with access to the private representation.

class Out;  // the encoder's output (doc_encode.cpp)

struct ValueOps {
  struct KeyBox {
    std::string key;
    Value value;
  };

  // A shared value's frozen tree, with its encoding (empty when the tree
  // cannot be encoded).
  struct SharedBox {
    Value value;
    std::string json;
    std::atomic<uint32_t> refs{1};
  };
  static const SharedBox& Box(const Value& v) { return *v.payload<const SharedBox*>(); }

  // v's payload when v has the tag, else T's zero.
  template <class T>
  static T PayloadIf(const Value& v, uint8_t tag) {
    return v.tag() == tag ? v.payload<T>() : T{};
  }

  static_assert(kNotInterned == MapEntry::kOwnedKey);

  // The cache's hash, from the key's prefix and the rest eight bytes at a
  // time (the last eight overlapping): keys are short, and a cache slot
  // needs only a spread, not the library's hash.
  static size_t KeyHash(std::string_view key, uint64_t prefix) {
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
    uint64_t h = (prefix ^ key.size()) * kMul;
    const size_t n = key.size();
    if (n > 8) {
      size_t i = 8;
      for (; i + 8 <= n; i += 8) h = (h ^ Load64(key.data() + i)) * kMul;
      if (i < n) h = (h ^ Load64(key.data() + n - 8)) * kMul;
    }
    // A product's low bits see only the low bits of what was multiplied,
    // and the slot is taken from the low bits: fold the high half in.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return static_cast<size_t>(h ^ (h >> 33));
  }

  // The key's index in the table, or MapEntry::kOwnedKey when it is not
  // interned (too long, or the table is full). A key once interned stays
  // so and a key refused is refused for good (the table only grows, and
  // only until it is full), so one key is never both within one map.
  static uint32_t Intern(std::string_view key) { return Intern(key, KeyPrefix(key)); }
  static uint32_t Intern(std::string_view key, uint64_t prefix) {
    if (key.size() > kMaxInternedKey) return MapEntry::kOwnedKey;
    size_t hash = KeyHash(key, prefix);
    for (size_t at : {KeySlot1(hash), KeySlot2(hash)}) {
      const uint32_t slot = t_key_cache[at];
      if (slot == 0) continue;
      const KeyInfo& k = KeyAt(slot - 1);
      if (k.size == key.size() && k.prefix == prefix &&
          (k.size <= 8 || std::memcmp(k.data + 8, key.data() + 8, k.size - 8) == 0)) {
        return slot - 1;
      }
    }
    return InternSlow(key, hash);
  }

  // Element count of a heap text, list or map.
  static size_t Count(const Value& v) {
    uint32_t a = v.aux();
    if (a != Value::kBigCount) return a;
    uint64_t n;
    std::memcpy(&n, v.payload<const char*>() - 8, 8);
    return static_cast<size_t>(n);
  }

  static std::string_view Text(const Value& v) {
    uint8_t t = v.tag();
    if (t == Value::kTagShared) return Text(Box(v).value);
    if (t >= Value::kTagShort) {
      return {reinterpret_cast<const char*>(v.raw_ + 1), static_cast<size_t>(t - Value::kTagShort)};
    }
    if (t == Value::kTagText) return {v.payload<const char*>(), Count(v)};
    return {};
  }

  static std::span<const Value> List(const Value& v) {
    if (v.tag() == Value::kTagShared) return List(Box(v).value);
    if (v.tag() != Value::kTagList) return {};
    size_t n = Count(v);
    if (n == 0) return {};
    return {v.payload<const Value*>(), n};
  }

  static std::span<const MapEntry> Members(const Value& v) {
    if (v.tag() == Value::kTagShared) return Members(Box(v).value);
    if (v.tag() != Value::kTagMap) return {};
    size_t n = Count(v);
    if (n == 0) return {};
    return {v.payload<const MapEntry*>(), n};
  }

  static std::string_view Key(const MapEntry& e) {
    if (e.key_ == MapEntry::kOwnedKey) return e.value_.payload<const KeyBox*>()->key;
    return KeyText(e.key_);
  }

  static const Value& MemberValue(const MapEntry& e) {
    if (e.key_ == MapEntry::kOwnedKey) return e.value_.payload<const KeyBox*>()->value;
    return e.value_;
  }

  // Heap payloads: count elements; at kBigCount and above the count is kept
  // in 8 bytes in front of the payload. Free takes the size Alloc was given.
  static void* Alloc(size_t bytes, bool big) {
    if (!big) {
      if (kCacheBlocks && bytes - 1 < kCachedBlock) {
        const size_t c = BlockClass(bytes);
        BlockCache& cache = t_blocks;
        if (void* p = cache.head[c]) {
          cache.head[c] = *static_cast<void**>(p);
          cache.bytes -= BlockClassSize(c);
          return p;
        }
        return ::operator new(BlockClassSize(c));
      }
      return ::operator new(bytes);
    }
    char* base = static_cast<char*>(::operator new(bytes + 8));
    return base + 8;
  }
  static void Free(void* p, size_t bytes, bool big) {
    if (p == nullptr) return;
    if (!big && kCacheBlocks && bytes - 1 < kCachedBlock) {
      const size_t c = BlockClass(bytes);
      const size_t size = BlockClassSize(c);
      BlockCache& cache = t_blocks;
      if (cache.bytes + size <= kBlockCacheBytes && (cache.armed || ArmBlockCache())) {
        *static_cast<void**>(p) = cache.head[c];
        cache.head[c] = p;
        cache.bytes += size;
        return;
      }
      ::operator delete(p);
      return;
    }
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
  static size_t LowerBound(const Value& m, std::string_view key) { return LowerBound(m, key, KeyPrefix(key)); }
  static size_t LowerBound(const Value& m, std::string_view key, uint64_t prefix) {
    const MapEntry* e = Entries(m);
    size_t lo = 0, hi = Count(m);
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (KeyBefore(e[mid], key, prefix)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // Whether the member's key sorts before key (whose KeyPrefix is prefix).
  static bool KeyBefore(const MapEntry& e, std::string_view key, uint64_t prefix) {
    if (e.key_ == MapEntry::kOwnedKey) return Key(e) < key;
    const KeyInfo& k = KeyAt(e.key_);
    if (k.prefix != prefix) return k.prefix < prefix;
    return std::string_view(k.data, k.size) < key;
  }

  // Map members as the path API adds them (doc.cpp).
  // Inserts a null member with key (interned as id) at position i and
  // returns its value.
  static Value& InsertAt(Value& m, size_t i, std::string_view key, uint32_t id);
  // The member under key, inserted (null) when missing.
  // A small map is searched by key index, which is most of the maps a
  // document has; the text comparisons are left to the larger ones and to
  // finding where a new key goes.
  static constexpr size_t kScanned = 16;
  // The index of the member under a key already looked up (its KeyPrefix
  // and Intern) in the map m, or Count(m) when there is none.
  static size_t IndexOf(const Value& m, std::string_view key, uint64_t prefix, uint32_t id);
  static Value& FindOrInsert(Value& m, std::string_view key) {
    const uint64_t prefix = KeyPrefix(key);
    return FindOrInsert(m, key, prefix, Intern(key, prefix));
  }
  // The same for a key already looked up: its KeyPrefix and Intern.
  static Value& FindOrInsert(Value& m, std::string_view key, uint64_t prefix, uint32_t id);
  // Whether Set leaves the value out: a null or an empty text.
  static bool Ignored(const Value& v) {
    const uint8_t t = v.tag();
    if (t == Value::kTagNull || t == Value::kTagShort) return true;  // kTagShort: a text of no bytes
    if (t == Value::kTagText) return Count(v) == 0;
    if (t == Value::kTagShared) return Ignored(Box(v).value);
    return false;
  }

  // A map of n members (n below kBigCount), made whole: PlaceMember puts
  // each in, in key order, before the map is used.
  static Value NewMap(size_t n) {
    Value m = Value::EmptyMap();
    if (n == 0) return m;
    void* e = Alloc(MapCap(n) * sizeof(MapEntry), false);
    m.set_payload(e);
    SetCount(m, n, e);
    return m;
  }
  static void PlaceMember(Value& m, size_t i, uint32_t id, Value&& v) {
    MapEntry* slot = new (&Entries(m)[i]) MapEntry();
    slot->key_ = id;
    new (&slot->value_) Value(std::move(v));  // over a null, which owns nothing
  }
  // The member's value under a key already looked up, or null.
  static const Value* FindMember(const Value& m, std::string_view key, uint64_t prefix, uint32_t id);
  // The map held under key in *node, made so as Set makes it: a shared map
  // is copied, anything else but a map is replaced with an empty one.
  static Value& ChildMap(Value& node, std::string_view key, uint64_t prefix, uint32_t id);

  // The encoder (doc_encode.cpp). Encode returns false on a value that
  // cannot be encoded, naming it in *bad.
  static bool Encode(const Value& v, Out& out, const char** bad);
  // A member's key as JSON, with the colon after it.
  static void AppendKey(Out& out, const MapEntry& e);
  // Encode of a map, noting where a member `key` would be encoded: *slot is
  // the offset just past the members whose keys sort before it (or past the
  // "{"), *before and *after whether members precede or follow that place.
  static bool EncodeMapNoting(const Value& m, std::string_view key, Out& out, const char** bad, size_t* slot,
                              bool* before, bool* after);
};

}  // namespace qovi::telemetry
