/*
 * Hooks live in a thread-local slot; each region copies them, so a later change cannot split its
 * begin/end pair.
 */
#include "utils/blocking.h"

namespace orbisca::utils {
namespace {
thread_local BlockingHooks t_hooks;
}  // namespace

void SetThreadBlockingHooks(const BlockingHooks& hooks) { t_hooks = hooks; }

BlockingRegion::BlockingRegion() : hooks_(t_hooks) {
  if (hooks_.begin) hooks_.begin(hooks_.ctx);
}

BlockingRegion::~BlockingRegion() {
  if (hooks_.end) hooks_.end(hooks_.ctx);
}

}  // namespace orbisca::utils
