#include "e2e_register_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "s03/cert_trust_test_support.h"
#include "sip_context_support.h"

namespace e2e_register {

namespace {

const char* const kUsers[] = {"alice", "bob", "carol", "dave"};

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) text.replace(at, what.size(), with);
  return text;
}

bool tcpOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

cert_trust_test::test_pki& pki() { return cert_trust_test::test_pki::shared(); }

// The CA and the registrar's certificate, made once per process.
bool certificates() {
  static const bool made =
      pki().ready() && pki().root("e2e_reg_ca", "e2e_reg_ca_key", "/CN=E2E Registrar Test CA") &&
      pki().issue("e2e_reg_leaf", "e2e_reg_leaf_key", "/CN=127.0.0.1", "e2e_reg_ca", "e2e_reg_ca_key",
                  cert_trust_test::test_pki::default_leaf_extensions);
  return made;
}

}  // namespace

Registrar::Registrar(const std::string& name) {
  dir = std::filesystem::temp_directory_path() /
        (name + "_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
}

Registrar::~Registrar() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string Registrar::start(const Options& options) {
  if (!test_peers::tool_on_path("kamailio")) return "kamailio is not installed";
  options_ = options;
  std::vector<std::string> modules = {"tm", "sl", "pv", "xlog", "maxfwd", "rr", "siputils", "textops",
                                      "db_text", "auth", "auth_db", "usrloc", "registrar"};
  modules.insert(modules.end(), options.modules.begin(), options.modules.end());
  options_.modules = modules;
  // tls loads in the configuration's body, after the switch that enables it.
  if (options.tls) modules.push_back("tls");
  const std::string missing = test_peers::kamailio_server::missing_module(modules);
  if (!missing.empty()) return "kamailio's " + missing + " is not installed";
  if (options.tls && !certificates()) return "!the test CA could not be made: " + pki().dir().log();
  // A port taken by another test between our choice and kamailio's bind
  // costs another attempt on fresh ports.
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = test_peers::free_loopback_port();
    tlsPort = options.tls ? test_peers::free_loopback_port(SOCK_STREAM) : 0;
    why = launch();
    if (why.empty()) return why;
  }
  return why;
}

std::string Registrar::restart() {
  stop();
  return launch();
}

void Registrar::stop() {
  if (server_) server_->stop();
  server_.reset();
}

std::string Registrar::launch() {
  server_.reset();
  const std::filesystem::path db = dir / "db";
  std::error_code ignored;
  std::filesystem::remove_all(db, ignored);
  std::filesystem::create_directories(db);
  const std::filesystem::path tables = "/usr/share/kamailio/dbtext/kamailio";
  std::filesystem::copy_file(tables / "version", db / "version");
  for (const std::string& t : options_.tables) std::filesystem::copy_file(tables / t, db / t);
  {
    std::ofstream s(db / "subscriber");
    s << "id(int,auto) username(str) domain(str) password(str) ha1(str,null) ha1b(str,null)\n";
    int id = 0;
    for (const char* user : kUsers) s << ++id << ":" << user << ":example.com:" << kPassword << ":::\n";
  }
  std::string global;
  if (options_.tls) {
    std::ofstream(dir / "tls.cfg") << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                   << "require_certificate = no\nprivate_key = " << pki().file("e2e_reg_leaf_key.key")
                                   << "\ncertificate = " << pki().file("e2e_reg_leaf.pem") << "\n";
    global = "enable_tls=yes\nloadmodule \"tls.so\"\nlisten=tls:127.0.0.1:" + std::to_string(tlsPort) + "\n" +
             "modparam(\"tls\", \"config\", \"" + (dir / "tls.cfg").string() + "\")\n";
  }
  const std::string url = "text://" + db.string();
  std::string config =
      global + "modparam(\"usrloc\", \"db_mode\", 0)\n" +
      "modparam(\"auth_db\", \"db_url\", \"" + url + "\")\n" +
      "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
      "modparam(\"auth_db\", \"password_column\", \"password\")\n"
      "modparam(\"auth_db\", \"use_domain\", 0)\n" +
      (options_.algorithm.empty() ? "" : "modparam(\"auth\", \"algorithm\", \"" + options_.algorithm + "\")\n") +
      replaceAll(replaceAll(options_.parameters, "PORT", std::to_string(port)), "DBURL", url) +
      "request_route {\n"
      "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
      "  if (!is_method(\"REGISTER\")) { xlog(\"L_ALERT\", \"REQUEST $rm $ru from $si:$sp\\n\"); }\n"
      "  if (is_method(\"REGISTER\")) {\n"
      "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
      "    if (!auth_check(\"example.com\", \"subscriber\", \"1\")) { auth_challenge(\"example.com\", \"1\"); exit; }\n"
      "    if (!save(\"location\")) { sl_reply_error(); exit; }\n"
      "    xlog(\"L_ALERT\", \"REGISTERED $au proto=$pr expires=$hdr(Expires) auth=[$hdr(Authorization)] END\\n\");\n"
      "    exit;\n"
      "  }\n" +
      replaceAll(options_.requests, "PORT", std::to_string(port)) + test_peers::kamailio_server::in_dialog_route() +
      "  if (is_method(\"INVITE\")) {\n"
      "    record_route();\n" +
      replaceAll(options_.invite, "PORT", std::to_string(port)) +
      "  }\n"
      "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
      "  t_relay();\n"
      "}\n";
  server_ = std::make_unique<test_peers::kamailio_server>(dir, port, options_.modules, config);
  if (!server_->running()) return "!" + server_->output();
  if (options_.tls) {
    for (int i = 0; i < 1000 && !tcpOpen(tlsPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!tcpOpen(tlsPort)) return "!no TLS listener\n" + server_->output();
  }
  return "";
}

std::string Registrar::output() const { return server_ ? server_->output() : std::string(); }

std::vector<std::string> Registrar::logged(const std::string& mark) const {
  std::vector<std::string> lines;
  std::istringstream in(output());
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(mark);
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

std::string Registrar::caPem() const { return pki().pem("e2e_reg_ca"); }

siphone_rtp_test::Account& addAccount(siphone_rtp_test::Phones& phones, const std::string& user, int port,
                                      const std::string& transport,
                                      const std::function<void(Siphone::UserAgent<Siphone::Sip>::Settings&)>& more) {
  return phones.addAccount(user, port, kPassword, nullptr, [&](Siphone::UserAgent<Siphone::Sip>::Settings& s) {
    s.sip.RouteSet.clear();
    s.sip.RouteSet.push_back(
        sip_context_test::route("127.0.0.1", std::to_string(port).c_str(), transport.c_str(), true));
    if (more) more(s);
  });
}

bool registers(siphone_rtp_test::Phones& phones, siphone_rtp_test::Account& account, int limitMs) {
  ::Sip::IRegistration& r = *account.agent->stack().registration();
  r.doRegisterWithServer();
  phones.pump([&] { return r.doState() == ::Sip::IRegistration::Registered || r.doState() == ::Sip::IRegistration::Error; },
              limitMs);
  return r.doState() == ::Sip::IRegistration::Registered;
}

std::string describe(siphone_rtp_test::Account& account) {
  ::Sip::IRegistration& r = *account.agent->stack().registration();
  kivo::error_stack e;
  r.doError(e);
  return account.user + ": state " + std::to_string(int(r.doState())) + ", last response \"" +
         std::string(r.doLastResponseCodeAndPhrase().view()) + "\", error " + std::string(e.to_string().view());
}

}  // namespace e2e_register
