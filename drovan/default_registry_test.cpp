/*
 * Checks the in-memory registry through its public calls. A Recorder hooked up with OnChange
 * captures what listeners receive, so a test can tell how often they fired and with what, and
 * lookups then show what the registry still holds. Awaitable calls are driven to their end by
 * testkit::RunCo.
 */
#include "drovan/default_registry.h"

#include <gtest/gtest.h>

#include "drovan/test_support_test.h"

namespace drovan {
namespace {

struct Recorder {
  std::vector<std::vector<ServiceChanged>> calls;
  // The returned function points back at this Recorder, so the Recorder must stay in place and
  // alive whenever the registry can fire.
  OnChangeFunc Func() {
    return [this](const std::vector<ServiceChanged>& c) { calls.push_back(c); };
  }
};

TEST(DefaultRegistry, AddServiceNeedsNameAndAddressAndFiresOneJoin) {
  DefaultRegistry r;
  Recorder rec;
  r.OnChange(rec.Func());
  r.AddService("", "1.1.1.1:1");
  r.AddService("svc", "");
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(r.Services("").empty());
  r.AddService("svc", "1.1.1.1:1", {{"k", "v"}});
  ASSERT_EQ(rec.calls.size(), 1u);
  ASSERT_EQ(rec.calls[0].size(), 1u);
  EXPECT_EQ(rec.calls[0][0].Type, ServiceChangedType::kJoin);
  EXPECT_EQ(rec.calls[0][0].Changed.Key, "svc");
  ASSERT_EQ(rec.calls[0][0].Changed.Value.size(), 1u);
  EXPECT_EQ(rec.calls[0][0].Changed.Value[0].Key, "svc@1.1.1.1:1");
  EXPECT_EQ(rec.calls[0][0].Changed.Value[0].Meta.at("k"), "v");
}

TEST(DefaultRegistry, DelServicesOfAnUnknownServiceStillFiresOneLeave) {
  DefaultRegistry r({{"", "svc", "1.1.1.1:1", {}}, {"", "svc", "2.2.2.2:2", {}}});
  Recorder rec;
  r.OnChange(rec.Func());
  // A leave is no proof that instances existed: an unknown name gives one with an empty Value.
  r.DelServices("nobody");
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0][0].Type, ServiceChangedType::kLeave);
  EXPECT_TRUE(rec.calls[0][0].Changed.Value.empty());
  // Both instances arrive in one change of one callback, not as two leaves.
  r.DelServices("svc");
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1][0].Changed.Value.size(), 2u);
  EXPECT_TRUE(r.Services("svc").empty());
  EXPECT_FALSE(r.GetService("svc", "1.1.1.1:1"));
}

TEST(DefaultRegistry, GetServiceFindsByAddressWhateverTheName) {
  DefaultRegistry r({{"custom-key", "svc", "1.1.1.1:1", {}}});
  auto got = r.GetService("another", "1.1.1.1:1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "svc");
  EXPECT_EQ(got->Key, "custom-key");
  EXPECT_FALSE(r.GetService("svc", "9.9.9.9:9"));
}

TEST(DefaultRegistry, SetServicesRebuildsTheIndexAndStopEmptiesIt) {
  DefaultRegistry r({{"", "old", "1.1.1.1:1", {}}});
  Recorder rec;
  r.OnChange(rec.Func());
  r.SetServices({{"new", {{"new@2.2.2.2:2", "new", "2.2.2.2:2", {}}}}});
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_FALSE(r.GetService("", "1.1.1.1:1"));
  EXPECT_TRUE(r.GetService("", "2.2.2.2:2"));
  int visited = 0;
  testkit::RunCo(r.Range([&](const ServiceInfo&) {
    ++visited;
    return true;
  }));
  EXPECT_EQ(visited, 1);
  r.Stop();
  EXPECT_TRUE(testkit::RunCo(r.GetServices("new")).empty());
  EXPECT_TRUE(testkit::RunCo(r.Register({})));
}

TEST(DefaultRegistry, ChangeTypeNames) {
  EXPECT_EQ(ToString(ServiceChangedType::kJoin), "JOIN");
  EXPECT_EQ(ToString(ServiceChangedType::kLeave), "LEAVE");
  // 7 matches no enumerator, so the number itself is printed.
  EXPECT_EQ(ToString(static_cast<ServiceChangedType>(7)), "7");
}

}  // namespace
}  // namespace drovan
