#include "msrp_relay_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../../../kivo/tests/s03/cert_trust_test_support.h"
#include "MsrpCore.h"

namespace msrp_relay_test {

bool TlsFiles::make() {
  if (!http_test::have_tool("openssl")) return false;
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  const std::string leaf_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:localhost\n";
  if (!(pki.ready() && pki.root("msrp_ca", "msrp_ca_key", "/CN=MSRP Test CA") &&
        pki.issue("msrp_leaf", "msrp_leaf_key", "/CN=localhost", "msrp_ca", "msrp_ca_key", leaf_ext)))
    return false;
  ca = pki.pem("msrp_ca");
  cert = pki.pem("msrp_leaf");
  key = http_test::read_file(pki.file("msrp_leaf_key.key"));
  return true;
}

RelayProcess::RelayProcess(const std::string& expires, const std::string& cert, const std::string& key) {
  http_test::write_file(log, "");
  std::string command = "exec python3 " SOFTPHONE_TEST_DATA_DIR "/msrp_relay.py " + std::to_string(port) + " " +
                        std::to_string(control) + " " + log + " alice s3cret " + expires;
  if (!cert.empty()) {
    http_test::write_file(dir + "/cert.pem", cert);
    http_test::write_file(dir + "/key.pem", key);
    command += " " + dir + "/cert.pem " + dir + "/key.pem";
  }
  process = std::make_unique<http_test::child>(command);
}

RelayProcess::~RelayProcess() {
  if (controlFd >= 0) ::close(controlFd);
}

bool RelayProcess::ready() {
  if (!http_test::wait_for_port(control, 10000)) return false;
  controlFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(control);
  return ::connect(controlFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

std::string RelayProcess::command(const std::string& line) {
  const std::string l = line + "\n";
  if (::write(controlFd, l.data(), l.size()) != ssize_t(l.size())) return "";
  std::string answer;
  char c = 0;
  while (::read(controlFd, &c, 1) == 1 && c != '\n') answer += c;
  return answer;
}

std::string RelayProcess::raw(const Msrp::Core::Session& s, const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return command("RAW " + std::string(s.ownUri().sessionId.view()) + " " + hex);
}

std::string RelayProcess::frames() const { return http_test::read_file(log); }

int RelayProcess::count(const std::string& needle) const {
  const std::string f = frames();
  int n = 0;
  for (size_t at = f.find(needle); at != std::string::npos; at = f.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace msrp_relay_test
