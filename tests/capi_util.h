// What the tests of the C API share: a context that frees itself, and
// inputs over bytes.
#pragma once

#include <sunras/sunras.h>

#include <memory>

#include "test_util.h"

namespace testutil {

struct ctx_deleter {
  void operator()(sunras_ctx* c) const noexcept { sunras_ctx_free(c); }
};
using context = std::unique_ptr<sunras_ctx, ctx_deleter>;

// An input over the bytes, which must outlive it.
inline sunras_input from(const bytes& data) {
  SUNRAS_INIT(sunras_input, in);
  in.data = data.data();
  in.size = data.size();
  return in;
}

}  // namespace testutil
