/*
 * Calls the Register function of each adapter package listed here, which puts the adapters in the
 * registry under their channel keys. Nothing registers itself through static initialisation: a
 * package takes part because it is named here, and that reference also makes the linker pull it
 * out of a static library. A new package needs an include, a call and its keys in the sorted list
 * of register_test.cpp, which is compared for equality.
 */
#include "internal/thirdparty/register.h"

// One include per adapter package, sorted.
#include "internal/thirdparty/baidu/baidu.h"
#include "internal/thirdparty/baidunet/baidunet.h"
#include "internal/thirdparty/chigua/chigua.h"
#include "internal/thirdparty/clientstated/clientstated.h"
#include "internal/thirdparty/dd/dd.h"
#include "internal/thirdparty/douyin/douyin.h"
#include "internal/thirdparty/douyinh5/douyinh5.h"
#include "internal/thirdparty/h5/h5.h"
#include "internal/thirdparty/huaweih5/huaweih5.h"
#include "internal/thirdparty/huaweijos/huaweijos.h"
#include "internal/thirdparty/huaweiquickgame/huaweiquickgame.h"
#include "internal/thirdparty/jdh5/jdh5.h"
#include "internal/thirdparty/jl/jl.h"
#include "internal/thirdparty/kayou/kayou.h"
#include "internal/thirdparty/kuaishoumul/kuaishoumul.h"
#include "internal/thirdparty/laiyouxi/laiyouxi.h"
#include "internal/thirdparty/lenovo/lenovo.h"
#include "internal/thirdparty/letu/letu.h"
#include "internal/thirdparty/lh/lh.h"
#include "internal/thirdparty/liantongh5/liantongh5.h"
#include "internal/thirdparty/meituan/meituan.h"
#include "internal/thirdparty/meizu/meizu.h"
#include "internal/thirdparty/moston/moston.h"
#include "internal/thirdparty/oppo/oppo.h"
#include "internal/thirdparty/oppomini/oppomini.h"
#include "internal/thirdparty/qihu360/qihu360.h"
#include "internal/thirdparty/qq/qq.h"
#include "internal/thirdparty/samsang/samsang.h"
#include "internal/thirdparty/tessim/tessim.h"
#include "internal/thirdparty/toutiao/toutiao.h"
#include "internal/thirdparty/vivo/vivo.h"
#include "internal/thirdparty/vodidavi/vodidavi.h"
#include "internal/thirdparty/wechat/wechat.h"
#include "internal/thirdparty/wechath5/wechath5.h"
#include "internal/thirdparty/xiaomi/xiaomi.h"
#include "internal/thirdparty/xiaomih5/xiaomih5.h"
#include "internal/thirdparty/xiaomiweb/xiaomiweb.h"
#include "internal/thirdparty/ximi/ximi.h"

namespace thirdparty {

// A package may enter several adapters: there are 38 calls here, while the test expects 49 keys. A
// call left out takes all keys of that package out of the registry.
void RegisterAll() {
  // Keys are distinct, so the order does not matter; one package per line, sorted.
  baidu::Register();
  baidunet::Register();
  chigua::Register();
  // Package names and channel keys need not match: the expected list has no key called
  // clientstated, nor one called lenovo.
  clientstated::Register();
  dd::Register();
  douyin::Register();
  douyinh5::Register();
  h5::Register();
  huaweih5::Register();
  huaweijos::Register();
  huaweiquickgame::Register();
  jdh5::Register();
  jl::Register();
  kayou::Register();
  kuaishoumul::Register();
  laiyouxi::Register();
  lenovo::Register();
  letu::Register();
  lh::Register();
  liantongh5::Register();
  meituan::Register();
  meizu::Register();
  moston::Register();
  oppo::Register();
  oppomini::Register();
  qihu360::Register();
  qq::Register();
  // Enters one shared Samsang instance, still without its URL template and apps; its Config
  // supplies them once the channel configuration is read.
  samsang::Register();
  tessim::Register();
  toutiao::Register();
  vivo::Register();
  vodidavi::Register();
  wechat::Register();
  wechath5::Register();
  xiaomi::Register();
  xiaomih5::Register();
  xiaomiweb::Register();
  ximi::Register();
}

}  // namespace thirdparty
