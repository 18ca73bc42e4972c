#include "msrp_kamailio_support.h"

namespace msrp_kamailio_test {

const std::vector<std::string>& relayModules() {
  static const std::vector<std::string> modules = {"sl", "pv", "msrp", "auth", "htable", "xlog", "cfgutils"};
  return modules;
}

std::string relayConfig(int port, int tlsPort) {
  const std::string p = std::to_string(port);
  const std::string relay =
      tlsPort ? "    if ($msrp(srcsock) =~ \"^tls:\") $var(relay) = \"msrps://127.0.0.1:" + std::to_string(tlsPort) +
                    "/\";\n    else $var(relay) = \"msrp://127.0.0.1:" + p + "/\";\n"
              : "    $var(relay) = \"msrp://127.0.0.1:" + p + "/\";\n";
  // The relay answers each SEND as it forwards it, so a sender's window
  // does not pace it: the queue towards the receiver must hold a burst.
  return "tcp_accept_no_cl=yes\ntcp_conn_wq_max=8388608\ntcp_wq_max=33554432\n"
         "modparam(\"auth\", \"qop\", \"auth\")\n"
         "modparam(\"htable\", \"htable\", \"msrp=>size=8;autoexpire=3600;\")\n"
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
         "    $sht(msrp=>$var(sessid)::srcsock) = $msrp(srcsock);\n" +
         relay +
         "    $var(headers) = \"Use-Path: \" + $var(relay) + $var(sessid) + \";tcp\\r\\nExpires: 600\\r\\n\";\n"
         "    msrp_reply(\"200\", \"OK\", \"$var(headers)\");\n"
         "    exit;\n"
         "  }\n"
         "  if ($msrp(method) == \"SEND\" || $msrp(method) == \"REPORT\") {\n"
         // Transaction responses go hop by hop: the relay answers the
         // previous hop itself.
         "    if ($msrp(method) == \"SEND\") msrp_reply(\"200\", \"OK\");\n"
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

std::string tlsConfig(int tlsPort, const std::string& certificateFile, const std::string& keyFile) {
  return "enable_tls=yes\nlisten=tls:127.0.0.1:" + std::to_string(tlsPort) +
         "\nloadmodule \"tls.so\"\n"
         "modparam(\"tls\", \"certificate\", \"" + certificateFile + "\")\n"
         "modparam(\"tls\", \"private_key\", \"" + keyFile + "\")\n"
         "modparam(\"tls\", \"tls_method\", \"TLSv1.2+\")\n"
         "modparam(\"tls\", \"verify_certificate\", 0)\n"
         "modparam(\"tls\", \"require_certificate\", 0)\n";
}

Msrp::Core::RelaySettings relayAccount(int port, const std::string& user, bool tls) {
  Msrp::Core::RelaySettings s;
  Msrp::Core::Relay r;
  r.UseTls = tls;
  r.Address = kivo::string_ref(((tls ? "localhost:" : "127.0.0.1:") + std::to_string(port)).c_str());
  r.UserName = kivo::string_ref(user.c_str());
  const char* password = "s3cret";
  r.Password.assign(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(password), 6));
  s.relays.push_back(std::move(r));
  s.EnableConnectionSharing = true;
  return s;
}

std::vector<std::string> proxyModules() {
  std::vector<std::string> modules = {"tm", "rr", "siputils", "usrloc", "registrar"};
  for (const std::string& m : relayModules())
    if (m != "sl") modules.push_back(m);
  modules.insert(modules.begin() + 1, "sl");
  return modules;
}

std::string proxyConfig(int port, const std::string& extra, int tlsPort) {
  return "modparam(\"usrloc\", \"db_mode\", 0)\n" + relayConfig(port, tlsPort) +
         "request_route {\n"
         "  xlog(\"L_ALERT\", \"REQ $rm $ru $si:$sp\\n\");\n"
         "  if (method == \"REGISTER\") { if (!save(\"location\")) { sl_reply_error(); } exit; }\n"
         "  if (has_totag()) {\n"
         "    if (loose_route()) { t_relay(); exit; }\n"
         "    if (method == \"ACK\") { if (t_check_trans()) { t_relay(); } exit; }\n"
         "    sl_send_reply(\"404\", \"Not Here\"); exit;\n"
         "  }\n"
         "  if (method == \"CANCEL\") { if (t_check_trans()) { t_relay(); } exit; }\n"
         "  if (method == \"INVITE\") { record_route(); }\n" +
         extra +
         "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
         "  t_relay();\n"
         "}\n";
}

}  // namespace msrp_kamailio_test
