#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kivo_net_platform.h"
#include "kivo_str.h"

namespace net = kivo::network;

TEST(NetSocketError, DomainTextsAndNameTables) {
  const auto& d = net::socket_error::domain();
  EXPECT_EQ(std::string(d.name().view()), "KIVO-SOCKET");
  const char* texts[] = {"General",         "Address In Use",   "Address Not Available", "Bad Server Certificate",
                         "Cannot Connect",  "Connection Reset", "Host Name Not Found",   "Host Unreachable",
                         "Network Unreachable", "Unacceptable Security Level", "Unsatisfiable Interface Constraint"};
  for (int32_t code = 0; code <= 10; ++code) {
    kivo::string out("=");
    d.describe(code, out);
    EXPECT_EQ(std::string(out.view()), std::string("=") + texts[code]);
  }
  for (int32_t code : {11, -1, INT_MAX, INT_MIN}) {
    kivo::string out;
    d.describe(code, out);
    EXPECT_EQ(std::string(out.view()), "!!!") << code;
  }
  EXPECT_EQ(std::string(d.format(0).view()), "KIVO-SOCKET(0): General");
  EXPECT_EQ(std::string(d.format(4).view()), "KIVO-SOCKET(4): Cannot Connect");

  struct {
    kivo::string_ref (*name)(int32_t) noexcept;
    int32_t value;
    const char* text;
  } names[] = {
      {net::socket_state::name, 0, "Invalid"},      {net::socket_state::name, 7, "Error"},
      {net::socket_state::name, 8, "!!!"},          {net::socket_state::name, -1, "!!!"},
      {net::socket_state::name, 2, "Looking Up"},   {net::stream_protocol::name, 1, "SASL"},
      {net::stream_protocol::name, 3, "TLS"},       {net::stream_protocol::name, 4, "!!!"},
      {net::datagram_protocol::name, 2, "UDP"},     {net::datagram_protocol::name, 1, "ICMP"},
      {net::datagram_protocol::name, 3, "!!!"},     {net::datagram_protocol::name, INT_MIN, "!!!"},
  };
  for (const auto& n : names) EXPECT_EQ(std::string(n.name(n.value).view()), n.text) << n.value;
}

TEST(NetSocketError, StacksAreTestedByValueAndDomain) {
  kivo::error_stack errors;
  errors.push(kivo::generic_error::syntax_error, kivo::generic_error::domain(), KIVO_HERE);
  // Generic code 4 is not the socket error with the same number.
  EXPECT_FALSE(errors.contains(net::socket_error::code(net::socket_error::cannot_connect)));
  errors.push(net::socket_error::code(net::socket_error::host_unreachable), KIVO_HERE, "Timed out.");
  errors.push(net::socket_error::code(net::socket_error::cannot_connect), KIVO_HERE);
  EXPECT_TRUE(errors.contains(net::socket_error::code(net::socket_error::host_unreachable)));
  EXPECT_TRUE(errors.contains(net::socket_error::code(net::socket_error::cannot_connect)));
  EXPECT_FALSE(errors.contains(net::socket_error::code(net::socket_error::general)));
  EXPECT_TRUE(errors.contains(kivo::error_code{4, &kivo::generic_error::domain()}));
  const std::string text(errors[1].to_string().view());
  EXPECT_EQ(text.rfind("KIVO-SOCKET(7): Host Unreachable", 0), 0u) << text;
  EXPECT_NE(text.find("Timed out."), std::string::npos) << text;
}

// Protocol and setting names are matched exactly where case matters.
TEST(NetNameLookup, IndexOfMatchesBytesExactly) {
  const kivo::string_ref names[] = {"TCP", "tcp", "TLS", "", "TLS"};
  struct {
    const char* text;
    int32_t index;
  } cases[] = {{"TCP", 0}, {"tcp", 1}, {"TLS", 2}, {"", 3}, {"Tls", 5}, {"TCP ", 5}, {"TC", 5}};
  for (const auto& c : cases) EXPECT_EQ(kivo::index_of(names, kivo::string_ref(c.text)), c.index) << c.text;
  kivo::array<kivo::string> owned;
  owned.push_back(kivo::string("a"));
  owned.push_back(kivo::string("A"));
  EXPECT_EQ(kivo::index_of(owned, "A"), 1);
  EXPECT_EQ(kivo::index_of_ignoring_case(owned, "A"), 0);
  EXPECT_EQ(kivo::index_of(kivo::array<kivo::string>(), "A"), 0);
}
