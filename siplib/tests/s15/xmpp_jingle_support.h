#pragma once
// Jingle test helpers: stanza texts read the way the stream reads them (so
// elements carry the canonical prefixes), SDP texts read and written.
#include <string>

#include "kivo_sdp.h"
#include "kivo_xml_tree.h"

namespace jingle_test {

// The first stanza of the text, read through the XMPP stream reader.
kivo::xml::tree readStanza(const std::string& text);
// The "jin:jingle" child of a stanza read from the text (an empty element
// when there is none).
kivo::xml::tree readJingle(const std::string& iqText);
kivo::sdp::session_description readSdp(const std::string& text);
std::string sdpText(const kivo::sdp::session_description& sdp);
std::string xmlText(const kivo::xml::tree& t);
// The value of an attribute ("" when absent).
std::string attr(const kivo::xml::tree& t, const char* name);

}  // namespace jingle_test
