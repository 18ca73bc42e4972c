#pragma once
// The SASL mechanisms of the login: PLAIN (only over TLS) and DIGEST-MD5.
// The login lets the chosen mechanism fill the "auth" element, answer each
// "challenge" and judge the "success" element.
#include <cstdint>

#include "kivo_auto_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Xmpp {

struct Settings;

class SaslMechanism {
 public:
  explicit SaslMechanism(const Settings& settings) : settings_(settings) {}
  virtual ~SaslMechanism();
  SaslMechanism(const SaslMechanism&) = delete;
  SaslMechanism& operator=(const SaslMechanism&) = delete;

  // Sets the "mechanism" attribute and the initial response, if any.
  virtual void writeAuth(kivo::xml::tree& auth) = 0;
  // Puts the answer into the response's text; false when the mechanism
  // cannot go on.
  virtual bool answerChallenge(kivo::xml::tree& response, const kivo::xml::tree& challenge) = 0;
  // True when the login may continue.
  virtual bool acceptSuccess(const kivo::xml::tree& success) = 0;

 protected:
  const Settings& settings_;
};

// Picks the mechanism from the server's "xmpp-sasl:mechanisms" element
// (null counts as an empty list): PLAIN when offered on an encrypted
// stream, else DIGEST-MD5 when offered, else none (null). PLAIN would put
// the password on the wire in the clear, so an unencrypted stream never
// uses it.
kivo::auto_ptr<SaslMechanism> chooseSaslMechanism(const kivo::xml::tree* mechanisms, const Settings& settings,
                                                  bool encrypted);

class SaslPlain final : public SaslMechanism {
 public:
  using SaslMechanism::SaslMechanism;
  void writeAuth(kivo::xml::tree& auth) override;
  bool answerChallenge(kivo::xml::tree& response, const kivo::xml::tree& challenge) override;
  bool acceptSuccess(const kivo::xml::tree& success) override;

 private:
  kivo::string message() const;
};

class SaslDigestMd5 final : public SaslMechanism {
 public:
  // The directives a server may send, in the order of the fields below.
  enum Directive : int32_t { Realm, Nonce, Qop, Stale, Maxbuf, Charset, Algorithm, Cipher, Rspauth, DirectiveCount };

  using SaslMechanism::SaslMechanism;
  ~SaslDigestMd5() override;
  void writeAuth(kivo::xml::tree& auth) override;
  bool answerChallenge(kivo::xml::tree& response, const kivo::xml::tree& challenge) override;
  bool acceptSuccess(const kivo::xml::tree& success) override;

  // Splits a decoded challenge into directives and stores those it knows
  // (names in any letter case; the first of a repeated name counts). Quoted
  // values lose their quotes and their backslash escapes.
  static void parseDirectives(kivo::string_ref text, kivo::string (&values)[DirectiveCount], bool (&seen)[DirectiveCount]);

  const kivo::string& directive(Directive d) const noexcept { return directives_[d]; }
  const kivo::string& cnonce() const noexcept { return cnonce_; }
  // Tests fix what is otherwise random or derived from the settings, to
  // reproduce published exchanges.
  void fixForTest(kivo::string_ref digestUri, kivo::string_ref cnonce);

 private:
  void storeDirectives(kivo::string_ref decoded);
  bool proofMatches();

  kivo::string directives_[DirectiveCount];
  kivo::string cnonce_;
  int32_t nonceCount_ = 1;
  kivo::string expectedProof_;
  bool proofMatched_ = false;
  kivo::string fixedDigestUri_;
  kivo::string fixedCnonce_;
};

}  // namespace Xmpp
