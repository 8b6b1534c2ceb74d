// A thread pool's hooks for work its threads wait on. A pool that sets them on its
// threads learns when one of them stops running jobs to wait (for CPU work done
// elsewhere, say), so it can let another thread run its jobs meanwhile and keep as many
// threads runnable as it has workers. Waits that no pool hooked cost nothing extra.
#pragma once

namespace orbisca::utils {

struct BlockingHooks {
  void (*begin)(void* ctx) = nullptr;  // the calling thread is about to wait
  void (*end)(void* ctx) = nullptr;    // ... and runs again
  void* ctx = nullptr;
};

// The hooks of the calling thread; empty ones remove them.
void SetThreadBlockingHooks(const BlockingHooks& hooks);

// Marks a wait: begin on construction, end on destruction, through the hooks the
// thread had at construction.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  BlockingHooks hooks_;
};

}  // namespace orbisca::utils
