// DIGEST-MD5 against an independent server implementation: gsasl in server
// mode over a pipe, challenges and responses one Base64 line each.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "XmppSasl.h"
#include "XmppSettings.h"
#include "http_support.h"

using kivo::string_ref;
using kivo::xml::tree;

namespace {

// gsasl --server with its standard input and output on pipes.
class GsaslServer {
 public:
  explicit GsaslServer(const char* password) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("gsasl", "gsasl", "--server", "--mechanism", "DIGEST-MD5", "--password", password, "--service", "xmpp",
             "--hostname", "example.com", "--realm", "example.com", "--quiet", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~GsaslServer() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0 && !reaped_) waitpid(pid_, nullptr, 0);
  }
  std::string line() {
    std::string s;
    for (int c; (c = fgetc(from_)) != EOF && c != '\n';) s += char(c);
    return s;
  }
  void send(const std::string& s) {
    fputs((s + "\n").c_str(), to_);
    fflush(to_);
  }
  // The exit status once gsasl has ended (its input closed first).
  int finish() {
    fclose(to_);
    to_ = nullptr;
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

struct Outcome {
  bool answered = false;
  bool proofAccepted = false;
  int serverStatus = -1;
};

Outcome exchange(const char* serverPassword, const char* clientPassword, bool tamperProof) {
  Xmpp::Settings s;
  s.userName = "chris";
  s.password = clientPassword;
  s.domain = "example.com";
  Xmpp::SaslDigestMd5 m(s);
  GsaslServer server(serverPassword);
  Outcome o;
  EXPECT_EQ(server.line(), "DIGEST-MD5");
  tree challenge("xmpp-sasl:challenge", server.line().c_str());
  tree response("response");
  if (!m.answerChallenge(response, challenge)) return o;
  server.send(std::string(response.data.view()));
  std::string closing = server.line();
  if (!closing.empty()) {
    if (tamperProof) closing[closing.size() / 2] = closing[closing.size() / 2] == 'A' ? 'B' : 'A';
    tree proof("xmpp-sasl:challenge", closing.c_str());
    tree empty("response");
    o.answered = m.answerChallenge(empty, proof);
    if (o.answered) {
      EXPECT_TRUE(empty.data.empty());
      server.send("");
      o.proofAccepted = m.acceptSuccess(tree("xmpp-sasl:success"));
    }
  }
  o.serverStatus = server.finish();
  return o;
}

TEST(XmppSaslGsasl, DigestMd5AgainstGsaslServer) {
  if (!http_test::have_tool("gsasl")) GTEST_SKIP() << "gsasl missing";
  const Outcome good = exchange("secret", "secret", false);
  EXPECT_TRUE(good.answered);
  EXPECT_TRUE(good.proofAccepted);
  EXPECT_EQ(good.serverStatus, 0);

  // A proof that is not the server's: the login stops there.
  const Outcome forged = exchange("secret", "secret", true);
  EXPECT_FALSE(forged.answered);
  EXPECT_FALSE(forged.proofAccepted);

  // A wrong password: the server refuses, no proof comes.
  const Outcome wrong = exchange("secret", "guess", false);
  EXPECT_FALSE(wrong.proofAccepted);
  EXPECT_NE(wrong.serverStatus, 0);
}

}  // namespace
