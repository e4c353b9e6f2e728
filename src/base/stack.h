// The stack of a probe thread, and the largest buffer that anything running
// inside a request may put on the stack of the thread it runs on.
#pragma once

#include <cstddef>

namespace vmesh {

// The stack of a probe thread: it only probes and builds the answer, so its
// threads stay cheap on small stacks.
inline constexpr size_t kRequestStack = 256 * 1024;

// Everything a request runs (the session, the router, the probe, the
// renderers) keeps a buffer larger than this on the heap, and each buffer
// near the limit says so beside it with a static_assert. The rest of the
// stack is for the frames of the code itself and of its libraries.
inline constexpr size_t kMaxStackBuffer = 16 * 1024;
static_assert(kMaxStackBuffer <= kRequestStack / 16);

}  // namespace vmesh
