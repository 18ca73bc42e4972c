// fuzz-label: s15
// link: siplib
// Server challenges and success data (split at newlines) through the
// DIGEST-MD5 mechanism, and the directive parser on the raw input.
#include <cstdint>

#include "XmppSasl.h"
#include "XmppSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 14)) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  kivo::string values[Xmpp::SaslDigestMd5::DirectiveCount];
  bool seen[Xmpp::SaslDigestMd5::DirectiveCount] = {};
  Xmpp::SaslDigestMd5::parseDirectives(text, values, seen);

  Xmpp::Settings settings;
  settings.userName = "user";
  settings.password = "password";
  settings.domain = "example.com";
  Xmpp::SaslDigestMd5 m(settings);
  int32_t start = 0;
  for (int32_t i = 0; i <= text.length(); ++i) {
    if (i < text.length() && text[i] != '\n') continue;
    const kivo::xml::tree challenge("xmpp-sasl:challenge", text.sub(start, i - start));
    kivo::xml::tree response("response");
    if (!m.answerChallenge(response, challenge)) return 0;
    start = i + 1;
  }
  m.acceptSuccess(kivo::xml::tree("xmpp-sasl:success", text));
  return 0;
}
