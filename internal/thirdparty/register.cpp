#include "internal/thirdparty/register.h"

// One include per adapter package, sorted.
#include "internal/thirdparty/clientstated/clientstated.h"
#include "internal/thirdparty/douyinh5/douyinh5.h"
#include "internal/thirdparty/tessim/tessim.h"
#include "internal/thirdparty/wechath5/wechath5.h"

namespace thirdparty {

void RegisterAll() {
  // Keys are distinct, so the order does not matter; one package per line, sorted.
  clientstated::Register();
  douyinh5::Register();
  tessim::Register();
  wechath5::Register();
}

}  // namespace thirdparty
