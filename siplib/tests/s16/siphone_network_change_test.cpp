// Network changes weighed against the account's channel in a private
// network of two veth pairs: moving the default route to the other pair
// makes "if_different" report the change while "if_needed" still ignores
// it, since the channel's local address stays up.
#include <sys/mount.h>

#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_namespace_support.h"
#include "siphone_support.h"

using namespace siphone_test;
using kivo::network::change_policy;

namespace {

TEST_F(SiphoneFixture, AMovedRouteIsReportedOnlyUnderIfDifferent) {
  NET_NAMESPACE_TEST_PROLOGUE();
  if (!net_namespace::have("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount sysfs in the namespace";
  std::string out;
  ASSERT_EQ(net_namespace::shell("ip link set lo up && ip link add a0 type veth peer name a1 && "
                                 "ip link add b0 type veth peer name b1 && "
                                 "ip addr add 10.81.0.1/24 dev a0 && ip addr add 10.82.0.1/24 dev b0 && "
                                 "for d in a0 a1 b0 b1; do ip link set $d up; done && "
                                 "ip route add default via 10.81.0.2 dev a0",
                                 &out),
            0)
      << out;
  kivo::message_loop system_loop;
  kivo::network::interface_detector system;
  kivo::network::communicator2 real(
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>::make_borrowed(&system), route_);
  FakeMediaFactory* media_factory = new FakeMediaFactory(route_);
  kivo::auto_ptr<Siphone::Engine> real_engine(
      new Siphone::Engine(real, {}, {}, kivo::auto_ptr<Siphone::MediaFactory>(media_factory)));
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
  s->sip = *settings;
  auto account = Siphone::UserAgent<Siphone::Sip>::create(
      *real_engine, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(transport), std::move(s), "");
  // The channel runs from a0's address to a server beyond the default route.
  report_channel("10.81.0.1", "203.0.113.5");
  kivo::array<kivo::network::interface_description> interfaces;
  for (const auto& d : system.do_get_all_interfaces()) interfaces.push_back(d);
  ASSERT_FALSE(interfaces.empty());

  EXPECT_TRUE(account->canIgnoreNetworkChange(interfaces, change_policy::if_different));
  EXPECT_TRUE(account->canIgnoreNetworkChange(interfaces, change_policy::if_needed));
  EXPECT_FALSE(account->canIgnoreNetworkChange(interfaces, change_policy::always));

  ASSERT_EQ(net_namespace::shell("ip route replace default via 10.82.0.2 dev b0", &out), 0) << out;
  EXPECT_FALSE(account->canIgnoreNetworkChange(interfaces, change_policy::if_different)) << "the route moved";
  EXPECT_TRUE(account->canIgnoreNetworkChange(interfaces, change_policy::if_needed)) << "10.81.0.1 is still up";

  ASSERT_EQ(net_namespace::shell("ip addr del 10.81.0.1/24 dev a0", &out), 0) << out;
  interfaces.clear();
  for (const auto& d : system.do_get_all_interfaces()) interfaces.push_back(d);
  EXPECT_FALSE(account->canIgnoreNetworkChange(interfaces, change_policy::if_needed)) << "the address is gone";
  account.reset();
  real_engine.reset();
}

}  // namespace
