#pragma once
// Shared helpers of the SDP tests: text conversions and published examples.
#include <initializer_list>
#include <string>
#include <vector>

#include "kivo_sdp.h"
#include "kivo_string.h"

namespace sdp_test {

inline std::string s(kivo::string_ref r) { return std::string(r.data(), size_t(r.count())); }
// The lines joined, each ended by CRLF.
std::string crlf(std::initializer_list<const char*> lines);
// Descriptions from the published SDP, SDES, file-transfer and ICE examples
// and a browser-style offer, as CRLF texts.
const std::vector<std::string>& published_examples();
// The offer of sipp's built-in client scenario with its keywords filled
// in, as the tool prints it (empty when the tool is missing).
std::string sipp_uac_offer_from_tool();
// The same, or a copy of it when the tool is missing.
std::string sipp_uac_offer();

// What the comparisons with the reference parsers look at, per level
// (index 0 is the session level, whose media fields stay empty).
struct level {
  std::string media, port, protocol;
  std::vector<std::string> formats, connections, attributes;
};
// Our own view of a text we wrote from `d`: attributes as the text after
// "a=", connections by their address.
std::vector<level> levels_of_text(const std::string& text, const kivo::sdp::session_description& d);
// Each published example read and written by us: its written text and the
// description it was written from.
struct written_example {
  std::string text;
  kivo::sdp::session_description description;
};
std::vector<written_example> written_examples();
// A readable form for comparing.
std::string describe(const std::vector<level>& levels);

}  // namespace sdp_test
