#include "xmpp_jingle_support.h"

#include <stdexcept>

#include "XmppStream.h"
#include "kivo_message.h"

namespace jingle_test {

kivo::xml::tree readStanza(const std::string& text) {
  static const std::string header =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
      "id='s1' from='example.com' version='1.0'>";
  Xmpp::Stream s(nullptr, kivo::shared_ptr<kivo::message::dispatcher>(), "test");
  const std::string all = header + text;
  s.feed(kivo::string_ref(all.data(), int32_t(all.size())));
  kivo::xml::tree t;
  if (s.queued() == 0) throw std::runtime_error("stanza did not parse: " + text);
  s.read(t);
  return t;
}

kivo::xml::tree readJingle(const std::string& iqText) {
  kivo::xml::tree iq = readStanza(iqText);
  if (kivo::xml::tree* j = iq.find("jin:jingle")) return *j;
  return kivo::xml::tree();
}

kivo::sdp::session_description readSdp(const std::string& text) {
  kivo::sdp::session_description d;
  if (!kivo::sdp::parse(d, kivo::string_ref(text.data(), int32_t(text.size()))))
    throw std::runtime_error("SDP did not parse: " + text);
  return d;
}

std::string sdpText(const kivo::sdp::session_description& sdp) {
  return std::string(kivo::sdp::to_text(sdp).view());
}

std::string xmlText(const kivo::xml::tree& t) { return std::string(kivo::xml::tree::to_string(t).view()); }

std::string attr(const kivo::xml::tree& t, const char* name) {
  return std::string(t.attributes[kivo::string_ref(name)].value.view());
}

}  // namespace jingle_test
