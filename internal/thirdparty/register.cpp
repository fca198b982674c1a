#include "internal/thirdparty/register.h"

// One include per adapter package, sorted.
#include "internal/thirdparty/tessim/tessim.h"

namespace thirdparty {

void RegisterAll() {
  // Keys are distinct, so the order does not matter; one package per line, sorted.
  tessim::Register();
}

}  // namespace thirdparty
