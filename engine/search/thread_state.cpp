#include "engine/search/thread_state.h"

#include "engine/search/cubeful_cache.h"
#include "engine/search/cubeful_multi.h"
#include "engine/search/position_cache.h"

namespace tamrel {

ThreadState& ThreadState::local() {
  // The engine's one thread-local object for the searches and rollouts.
  thread_local ThreadState state;
  return state;
}

ThreadState::ThreadState() = default;
ThreadState::~ThreadState() = default;

void ThreadState::make_position_cache() { position_cache_ = std::make_unique<PosCache>(); }
void ThreadState::make_cubeful_cache() { cubeful_cache_ = std::make_unique<CubefulEvalCache>(); }
void ThreadState::make_node_cache() { node_cache_ = std::make_unique<CubefulNodeCache>(); }

// A cache not made yet holds nothing: clearing it must not make it.
void ThreadState::clear_caches() {
  if (position_cache_) position_cache_->wipe();
  clear_cubeful_cache();
}

void ThreadState::clear_cubeful_cache() {
  if (cubeful_cache_) cubeful_cache_->clear();
}

}  // namespace tamrel
