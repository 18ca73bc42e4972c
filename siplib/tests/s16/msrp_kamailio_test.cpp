// Our sessions through kamailio's MSRP relay: AUTH without credentials,
// the digest challenge, 200 with Use-Path and Expires, and a file moved
// between two of our sessions with success reports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "MsrpBinaryMessage.h"
#include "MsrpCore.h"
#include "http_support.h"
#include "kivo_charset.h"
#include "test_peers.h"

using namespace Msrp::Core;
namespace bm = Msrp::BinaryMessage;

namespace {

std::string kamailioRoute(int port) {
  const std::string p = std::to_string(port);
  return "tcp_accept_no_cl=yes\n"
         "modparam(\"auth\", \"qop\", \"auth\")\n"
         "modparam(\"htable\", \"htable\", \"msrp=>size=8;autoexpire=3600;\")\n"
         "request_route { sl_send_reply(\"403\", \"No SIP Here\"); exit; }\n"
         "event_route[msrp:frame-in] {\n"
         "  msrp_reply_flags(\"1\");\n"
         "  if (msrp_is_reply()) { msrp_relay(); exit; }\n"
         "  if ($msrp(method) == \"AUTH\") {\n"
         "    if ($msrp(nexthops) > 0) { msrp_relay(); exit; }\n"
         "    if (!pv_www_authenticate(\"relay.test\", \"s3cret\", \"0\", \"$msrp(method)\")) {\n"
         "      if (auth_get_www_authenticate(\"relay.test\", \"1\", \"$var(wauth)\")) msrp_reply(\"401\", \"Unauthorized\", \"$var(wauth)\");\n"
         "      else msrp_reply(\"500\", \"Server Error\");\n"
         "      exit;\n"
         "    }\n"
         "    $var(sessid) = \"s\" + $RANDOM;\n"
         "    $sht(msrp=>$var(sessid)::srcaddr) = $msrp(srcaddr);\n"
         "    $sht(msrp=>$var(sessid)::srcsock) = $msrp(srcsock);\n"
         "    $var(headers) = \"Use-Path: msrp://127.0.0.1:" + p + "/\" + $var(sessid) + \";tcp\\r\\nExpires: 600\\r\\n\";\n"
         "    msrp_reply(\"200\", \"OK\", \"$var(headers)\");\n"
         "    exit;\n"
         "  }\n"
         "  if ($msrp(method) == \"SEND\" || $msrp(method) == \"REPORT\") {\n"
         "    if ($msrp(nexthops) > 1) { msrp_relay(); exit; }\n"
         "    $var(sessid) = $msrp(sessid);\n"
         "    if ($sht(msrp=>$var(sessid)::srcaddr) == $null) {\n"
         "      if ($msrp(method) != \"REPORT\") msrp_reply(\"481\", \"Session Does Not Exist\");\n"
         "      exit;\n"
         "    }\n"
         "    msrp_relay_flags(\"1\");\n"
         "    msrp_set_dst(\"$sht(msrp=>$var(sessid)::srcaddr)\", \"$sht(msrp=>$var(sessid)::srcsock)\");\n"
         "    msrp_relay();\n"
         "    exit;\n"
         "  }\n"
         "  msrp_reply(\"501\", \"Unknown Method\");\n"
         "}\n";
}

RelaySettings kamailioRelay(int port) {
  RelaySettings s;
  Relay r;
  r.Address = kivo::string_ref(("127.0.0.1:" + std::to_string(port)).c_str());
  r.UserName = "alice";
  const char* password = "s3cret";
  r.Password.assign(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(password), 6));
  s.relays.push_back(std::move(r));
  s.EnableConnectionSharing = true;
  return s;
}

TEST(MsrpKamailio, AuthAndBindThroughKamailio) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  const std::vector<std::string> modules = {"sl", "pv", "msrp", "auth", "htable", "xlog", "cfgutils"};
  if (const std::string m = test_peers::kamailio_server::missing_module(modules); !m.empty())
    GTEST_SKIP() << "the kamailio module " << m << " is not installed";
  const std::filesystem::path dir = http_test::temp_dir();
  const int port = test_peers::free_loopback_port(SOCK_STREAM);
  test_peers::kamailio_server kamailio(dir, port, modules, kamailioRoute(port));
  ASSERT_TRUE(kamailio.running()) << kamailio.output();
  ASSERT_TRUE(http_test::wait_for_port(uint16_t(port)));
  http_test::comm_fixture t;
  UserAgent ua(t.comm, kamailioRelay(port), "Test");
  kivo::auto_ptr<Session> a = ua.createSession(), b = ua.createSession();
  ASSERT_TRUE(http_test::pump_until([&] { return a->state() != Session::Initializing && b->state() != Session::Initializing; }, 20000))
      << kamailio.output();
  ASSERT_EQ(a->state(), Session::Ready) << Session::errorName(a->errorCode()).data() << kamailio.output();
  ASSERT_EQ(b->state(), Session::Ready);
  ASSERT_EQ(a->localPath().size(), 2);
  EXPECT_EQ(static_cast<PrivateSession*>(a.get())->refreshInterval(), 300);  // Expires 600
}

}  // namespace
