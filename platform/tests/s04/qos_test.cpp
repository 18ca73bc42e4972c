#include "platform/qos.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/system_error.h"
#include "socket_support.h"

namespace {

namespace q = platform::qos;
using namespace socket_test;

int tos_of(int s, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(s, level, name, &v, &len);
  return v;
}

TEST(Qos, OutgoingDscpSetsTheTypeOfServiceByte) {
  struct row {
    int family;
    uint32_t dscp;
    int level, name;
    int tos;
  };
  const row rows[] = {
      {AF_INET, 46, IPPROTO_IP, IP_TOS, 0xB8},
      {AF_INET, 26, IPPROTO_IP, IP_TOS, 0x68},
      {AF_INET6, 46, IPPROTO_IPV6, IPV6_TCLASS, 0xB8},
  };
  for (const row& r : rows) {
    closer s{platform::socket_calls::create(r.family, SOCK_DGRAM, 0)};
    q::handle h = nullptr;
    ASSERT_TRUE(q::create_handle(1, 0, &h));
    sockaddr_storage dest{};
    dest.ss_family = sa_family_t(r.family);
    uint32_t flow = 0;
    ASSERT_TRUE(q::add_socket_to_flow(h, s.s, reinterpret_cast<sockaddr*>(&dest), q::traffic_audio_video,
                                      q::non_adaptive_flow, &flow));
    EXPECT_NE(flow, 0u);
    ASSERT_TRUE(q::set_flow(h, flow, q::set_outgoing_dscp_value, 4, &r.dscp));
    EXPECT_EQ(tos_of(s.s, r.level, r.name), r.tos);
    EXPECT_TRUE(q::close_handle(h));
  }
}

TEST(Qos, InjectedFailuresAndBadArgumentsAreReported) {
  q::handle h = nullptr;
  q::fail_next(q::call_create, 10055);
  EXPECT_FALSE(q::create_handle(1, 0, &h));
  EXPECT_EQ(platform::last_error(), 10055u);
  EXPECT_FALSE(q::create_handle(2, 0, &h)) << "only version 1.0";
  ASSERT_TRUE(q::create_handle(1, 0, &h));
  closer s{bound(SOCK_DGRAM)};
  sockaddr_in dest = loopback(9);
  uint32_t flow = 0;
  q::fail_next(q::call_add, 10065);
  EXPECT_FALSE(q::add_socket_to_flow(h, s.s, reinterpret_cast<sockaddr*>(&dest), q::traffic_voice, 0, &flow));
  EXPECT_EQ(platform::last_error(), 10065u);
  ASSERT_TRUE(q::add_socket_to_flow(h, s.s, reinterpret_cast<sockaddr*>(&dest), q::traffic_voice, 0, &flow));
  uint32_t dscp = 46;
  q::fail_next(q::call_set, platform::win_error::access_denied);
  EXPECT_FALSE(q::set_flow(h, flow, q::set_outgoing_dscp_value, 4, &dscp));
  EXPECT_EQ(platform::last_error(), platform::win_error::access_denied);
  EXPECT_EQ(tos_of(s.s, IPPROTO_IP, IP_TOS), 0) << "a refused setting changes nothing";
  uint32_t too_big = 64;
  EXPECT_FALSE(q::set_flow(h, flow, q::set_outgoing_dscp_value, 4, &too_big));
  EXPECT_FALSE(q::set_flow(h, flow + 1, q::set_outgoing_dscp_value, 4, &dscp));
  EXPECT_TRUE(q::close_handle(h));
}

}  // namespace
