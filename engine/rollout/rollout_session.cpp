#include "engine/rollout/rollout_session.h"

#include <atomic>

namespace tamrel::rollout_detail {

namespace {
// Fills number themselves from 1 on; a thread's state starts at 0.
std::atomic<std::uint64_t> g_fills{0};
}  // namespace

CacheFillPrep::CacheFillPrep()
    : fill_(g_fills.fetch_add(1, std::memory_order_relaxed) + 1), caller_(&ThreadState::local()) {}

void CacheFillPrep::operator()(ThreadState& ts) const {
  if (ts.rollout_fill == fill_ || &ts == caller_) return;
  ts.clear_caches();
  ts.rollout_fill = fill_;
}

}  // namespace tamrel::rollout_detail
