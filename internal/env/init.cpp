/*
 * Opens the stores one after another, starts the services that work on them, and builds the RPC
 * client last. The order matters because services fetch their connections through the accessors,
 * which are null until the matching step has run. A failing step ends the sequence with an error
 * that names it.
 */
#include "internal/env/init.h"

#include <string>

#include "configs/configs.h"
#include "drovan/init.h"
#include "internal/env/accmerge.h"
#include "internal/env/appinfo.h"
#include "internal/env/env.h"
#include "internal/env/ipblocker.h"
#include "internal/env/sqldb.h"
#include "internal/env/testusers.h"
#include "internal/pkg/wxtoken/wxtoken.h"

namespace env {

boost::asio::awaitable<runtime::Status> Init() {
  const configs::EnvOpt& cfg = configs::Get();

  if (auto st = co_await InitWechatAppInfoRedis(cfg.WechatAppInfoRedisOpt); !st)
    co_return runtime::Fail(st.error().Wrap("init app info redis client: "));
  if (auto st = co_await InitBusinessRedis(cfg.BusinessRedisOpt); !st)
    co_return runtime::Fail(st.error().Wrap("init business redis client: "));
  // Without the section the step is skipped and the accessor stays null, which is not an error.
  if (cfg.KafkaOpt) {
    if (auto st = InitKafkaProducer(*cfg.KafkaOpt); !st)
      co_return runtime::Fail(st.error().Wrap("init kafka producer: "));
  }
  if (cfg.MysqlOpt) {
    if (auto st = co_await InitMysql(*cfg.MysqlOpt); !st)
      co_return runtime::Fail(st.error().Wrap("init mysql conn: "));
  }

  // The services on the stores just opened; none of them fails here.
  wxtoken::InitTokenMaintainer(GetWechatAppInfoRedisConn());
  co_await InitTestUsers(cfg.OLTestUser);
  StartAppInfo();
  InitUserRegistrationsIPBlocker();
  StartAccMerge(cfg.ChannelAccMerge.Channels);

  // No request reaches the registry before the first call.
  auto client = drovan::NewClientFromConfig(cfg.Drovan);
  // The services above are already running by now, and a failure here does not stop them.
  if (!client) co_return runtime::Fail("init drovan: " + client.error().message());
  SetDrovanClient(std::move(*client));
  co_return runtime::Ok();
}

}  // namespace env
