// The process-wide table of interned keys (see doc_internal.h).
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "internal/telemetry/doc/doc_internal.h"

namespace qovi::telemetry {

// Holds the process-wide key table. InternSlow hands each new key the next index under one mutex
// and copies its text into an arena, between a quote and the bytes "\":". It fills the key's
// KeyInfo in a chunk that is published with a release store, and records the index in the calling
// thread's cache. Readers reach entries through KeyAt without the mutex; ids maps text to index
// only for this slow path.
constinit std::atomic<KeyInfo*> g_key_chunks[kMaxChunks] = {};
constinit thread_local uint32_t t_key_cache[kKeyCacheSlots] = {};

namespace {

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

}  // namespace

uint32_t InternSlow(std::string_view key, size_t hash) {
  KeyTable& t = Table();
  std::lock_guard lock(t.mu);
  if (auto it = t.ids.find(key); it != t.ids.end()) {
    CacheKey(hash, it->second);
    return it->second;
  }
  // A full table caches nothing, so every later call for a refused key comes back here and is
  // refused again.
  if (t.next >= kMaxKeys) return kNotInterned;
  uint32_t id = t.next;
  uint32_t chunk_index = id >> kChunkBits;
  KeyInfo* chunk = g_key_chunks[chunk_index].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new KeyInfo[kChunkSize]();
    g_key_chunks[chunk_index].store(chunk, std::memory_order_release);
  }
  const size_t stored = key.size() + 3;  // "key":
  // A new block is taken when the rest of the current one is too small. The rest is left unused
  // and no block is ever freed, so every KeyInfo's data and every view in ids stay valid.
  if (t.arena_left < stored) {
    constexpr size_t kArenaBlock = 16384;
    t.arena = new char[kArenaBlock];
    t.arena_left = kArenaBlock;
  }
  char* data = t.arena + 1;
  t.arena[0] = '"';
  if (!key.empty()) std::memcpy(data, key.data(), key.size());
  data[key.size()] = '"';
  data[key.size() + 1] = ':';
  t.arena += stored;
  t.arena_left -= stored;
  chunk[id & (kChunkSize - 1)] = KeyInfo{data, static_cast<uint32_t>(key.size()), IsPlain(key), KeyPrefix(key)};
  // The map's key views the arena's copy, not the caller's text, so it outlives the caller's
  // buffer.
  t.ids.emplace(std::string_view(data, key.size()), id);
  ++t.next;
  CacheKey(hash, id);
  return id;
}

void CacheKey(size_t hash, uint32_t id) {
  uint32_t& first = t_key_cache[KeySlot1(hash)];
  (first == 0 ? first : t_key_cache[KeySlot2(hash)]) = id + 1;
}

}  // namespace qovi::telemetry
