// fuzz-label: s15
// link: siplib
// A received stanza's Jingle element through the SDP translation, the
// transport readers and the transport bookkeeping; the SDP made from it is
// written back to contents and read again. A failed translation leaves the
// description it was given untouched.
#include <cstdint>
#include <cstdlib>

#include "XmppStream.h"
#include "Xmpp_JingleContents.h"
#include "Xmpp_JingleSdp.h"
#include "Xmpp_JingleTransports.h"

namespace {

const char Header[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 15)) return 0;
  Xmpp::Stream stream(nullptr, kivo::shared_ptr<kivo::message::dispatcher>(), "fuzz");
  stream.feed(kivo::string_ref(Header, int32_t(sizeof Header) - 1));
  stream.feed(kivo::string_ref(reinterpret_cast<const char*>(data), int32_t(size)));
  if (stream.queued() == 0) return 0;
  kivo::xml::tree stanza;
  stream.read(stanza);
  const kivo::xml::tree* found = stanza.find("jin:jingle");
  kivo::xml::tree jingle = found ? *found : stanza;

  kivo::sdp::session_description sdp;
  sdp.version = "untouched";
  const bool read = Xmpp::sdpFromJingle(sdp, jingle);
  if (!read && !(sdp.version == "untouched")) abort();

  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    const kivo::xml::tree& content = jingle.child(i);
    kivo::sdp::media_description m;
    if (const kivo::xml::tree* t = content.find("p2p:transport")) Xmpp::readP2pTransport(m, *t);
    if (const kivo::xml::tree* t = content.find("iudp:transport")) Xmpp::readIceUdpTransport(m, *t);
    if (const kivo::xml::tree* t = content.find("rudp:transport")) Xmpp::readRawUdpTransport(m, *t);
    Xmpp::hasPlaceholderTransport(content);
  }
  Xmpp::allCandidatesReceived(jingle);
  kivo::xml::tree stored = jingle;
  Xmpp::mergeTransportInfo(stored, jingle);
  const kivo::xml::tree twice = stored;
  Xmpp::mergeTransportInfo(stored, twice);
  Xmpp::anyTransportChanged(stored, jingle);
  Xmpp::deferP2pCandidates(stored);
  Xmpp::normalizeTheirJingle(jingle);
  Xmpp::keepOnlyDescriptions(jingle);

  if (read) {
    kivo::auto_ptr<kivo::xml::tree> again = Xmpp::makeJingleElement("s", "session-accept");
    Xmpp::addContentsFromSdp(*again, sdp, "responder", &jingle, 0);
    kivo::sdp::session_description back;
    Xmpp::sdpFromJingle(back, *again);
    kivo::sdp::to_text(back);
  }
  return 0;
}
