#include "internal/thirdparty/register.h"

#include "internal/thirdparty/tessim/tessim.h"

namespace thirdparty {

void RegisterAll() {
  // Keys are distinct, so the order does not matter; keep it alphabetical by key.
  tessim::Register();
}

}  // namespace thirdparty
