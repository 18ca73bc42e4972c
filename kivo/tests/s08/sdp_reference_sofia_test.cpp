// Differential check of the SDP writer against the second reference parser:
// every text we write is accepted and gives the same media lines, formats,
// connections and attribute texts as our own reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include "kivo_sdp.h"
#include "sdp_support.h"

namespace sdp = kivo::sdp;
using sdp_test::describe;
using sdp_test::level;
using sdp_test::s;

namespace {

std::string text_or_empty(const char* t) { return t ? t : ""; }

// sofia-sip keeps rtpmap, fmtp and the direction apart from the other
// attributes; the comparison leaves those out on both sides.
bool kept_apart(const std::string& attribute) {
  for (const char* p : {"rtpmap:", "fmtp:"})
    if (attribute.rfind(p, 0) == 0) return true;
  for (const char* p : {"sendrecv", "sendonly", "recvonly", "inactive"})
    if (attribute == p) return true;
  return false;
}

std::vector<level> levels_by_sofia(const std::string& text, std::string& error) {
  su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  sdp_parser_t* p = sdp_parse(home, text.data(), issize_t(text.size()), 0);
  std::vector<level> out;
  const sdp_session_t* session = sdp_session(p);
  if (!session) {
    error = text_or_empty(sdp_parsing_error(p));
  } else {
    level top;
    for (const sdp_connection_t* c = session->sdp_connection; c; c = c->c_next) top.connections.push_back(c->c_address);
    for (const sdp_attribute_t* a = session->sdp_attributes; a; a = a->a_next)
      top.attributes.push_back(text_or_empty(a->a_name) + (a->a_value ? std::string(":") + a->a_value : ""));
    out.push_back(top);
    for (const sdp_media_t* m = session->sdp_media; m; m = m->m_next) {
      level l;
      l.media = text_or_empty(m->m_type_name);
      l.port = std::to_string(m->m_port);
      l.protocol = text_or_empty(m->m_proto_name);
      if (m->m_rtpmaps)
        for (const sdp_rtpmap_t* r = m->m_rtpmaps; r; r = r->rm_next) l.formats.push_back(std::to_string(r->rm_pt));
      else
        for (const sdp_list_t* f = m->m_format; f; f = f->l_next) l.formats.push_back(f->l_text);
      for (const sdp_connection_t* c = m->m_connections; c; c = c->c_next) l.connections.push_back(c->c_address);
      for (const sdp_attribute_t* a = m->m_attributes; a; a = a->a_next)
        l.attributes.push_back(text_or_empty(a->a_name) + (a->a_value ? std::string(":") + a->a_value : ""));
      out.push_back(l);
    }
  }
  sdp_parser_free(p);
  su_home_unref(home);
  return out;
}

std::vector<level> without_kept_apart(std::vector<level> levels) {
  for (level& l : levels) {
    std::vector<std::string> kept;
    for (const std::string& a : l.attributes)
      if (!kept_apart(a)) kept.push_back(a);
    l.attributes = kept;
  }
  return levels;
}

}  // namespace

TEST(SdpReferenceSofia, ReadsOurTextsAlike) {
  for (const auto& [written, d] : sdp_test::written_examples()) {
    SCOPED_TRACE(written);
    std::string error;
    const std::vector<level> by_sofia = levels_by_sofia(written, error);
    EXPECT_FALSE(by_sofia.empty()) << "rejected by the reference: " << error;
    EXPECT_EQ(describe(without_kept_apart(sdp_test::levels_of_text(written, d))), describe(without_kept_apart(by_sofia)));
  }
}
