// Memory given back: the collection after each store, and the release of a thread that waits idle.
#include <malloc.h>

#include "wasm/engine_v8/isolate.hpp"

namespace pexa::wasm::engine_detail {

// Drops the kept memories and has the heap collected and shrunk, its spare pages unmapped.
void IsolateState::release() {
  pool_.clear();
  pool_bytes_ = 0;
  isolate_->MemoryPressureNotification(v8::MemoryPressureLevel::kCritical);
  pump();
  after_collection();
}

// After each store: collects the garbage of finished runs before it is much. V8 allocates wasm
// instances and their exported functions straight in its old generation, which it collects only once
// that has grown several times over (by some 10 MiB here, and the new generation by as much again,
// with the malloc'd parts of each instance kept until then). So a full collection runs once the heap
// has grown by a small budget since the last one (checked every few stores): a plain one, which
// keeps the heap's pages for the next runs (one that also shrinks the heap costs a page fault for
// each page taken again). Linear memories go back to the system only through a collection too:
// after a run whose memories were large, one that also shrinks the heap runs at once.
void IsolateState::store_ended(size_t memory_bytes) {
  if (memory_bytes >= kCollectAfterMemoryBytes) {
    isolate_->MemoryPressureNotification(v8::MemoryPressureLevel::kCritical);
    return after_collection();
  }
  if (++stores_since_check_ < kCheckEveryStores) return;
  stores_since_check_ = 0;
  v8::HeapStatistics heap;
  isolate_->GetHeapStatistics(&heap);
  if (heap.used_heap_size() < live_after_collection_ + kGarbageBudget) return;
  isolate_->RequestGarbageCollectionForTesting(v8::Isolate::kFullGarbageCollection);
  after_collection();
}

void IsolateState::after_collection() {
  v8::HeapStatistics heap;
  isolate_->GetHeapStatistics(&heap);
  live_after_collection_ = heap.used_heap_size();
  stores_since_check_ = 0;
}

}  // namespace pexa::wasm::engine_detail

namespace pexa::wasm {

using namespace engine_detail;

void Engine::release_thread_memory() {
  if (std::shared_ptr<IsolateState> st = IsolateState::existing()) st->release();
  ::malloc_trim(0);
}

}  // namespace pexa::wasm
