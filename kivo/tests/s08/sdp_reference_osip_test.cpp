// Differential check of the SDP writer against the first reference parser:
// every text we write is accepted and gives the same media lines, formats,
// connections and attribute texts as our own reading; the offer of sipp's
// built-in client scenario is read and written back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include "kivo_sdp.h"
#include "sdp_support.h"

namespace sdp = kivo::sdp;
using sdp_test::describe;
using sdp_test::level;
using sdp_test::s;

namespace {

std::string text_or_empty(const char* t) { return t ? t : ""; }

std::vector<level> levels_by_osip(const std::string& text) {
  static const int ready = (parser_init(), 0);
  (void)ready;
  sdp_message_t* m = nullptr;
  sdp_message_init(&m);
  std::vector<level> out;
  if (sdp_message_parse(m, text.c_str()) != 0) {
    sdp_message_free(m);
    return out;
  }
  for (int media = -1; media == -1 || !sdp_message_endof_media(m, media); ++media) {
    level l;
    if (media >= 0) {
      l.media = text_or_empty(sdp_message_m_media_get(m, media));
      l.port = text_or_empty(sdp_message_m_port_get(m, media));
      l.protocol = text_or_empty(sdp_message_m_proto_get(m, media));
      for (int i = 0; sdp_message_m_payload_get(m, media, i); ++i) l.formats.push_back(sdp_message_m_payload_get(m, media, i));
    }
    // The session level holds one connection, whatever the index asked.
    for (int i = 0; (media >= 0 || i == 0) && sdp_message_c_addr_get(m, media, i); ++i)
      l.connections.push_back(sdp_message_c_addr_get(m, media, i));
    for (int i = 0; sdp_message_a_att_field_get(m, media, i); ++i) {
      std::string a = sdp_message_a_att_field_get(m, media, i);
      if (const char* v = sdp_message_a_att_value_get(m, media, i)) a += std::string(":") + v;
      l.attributes.push_back(a);
    }
    out.push_back(l);
  }
  sdp_message_free(m);
  return out;
}

}  // namespace

TEST(SdpReferenceOsip, ReadsOurTextsAlike) {
  const auto examples = sdp_test::written_examples();
  EXPECT_EQ(sdp_test::published_examples().size(), examples.size());
  for (const auto& [written, d] : examples) {
    SCOPED_TRACE(written);
    const std::vector<level> by_osip = levels_by_osip(written);
    EXPECT_FALSE(by_osip.empty()) << "rejected by the reference";
    EXPECT_EQ(describe(sdp_test::levels_of_text(written, d)), describe(by_osip));
  }
}

TEST(SdpReferenceOsip, ClientScenarioOfferIsRewrittenUnchanged) {
  const std::string offer = sdp_test::sipp_uac_offer_from_tool();
  if (offer.empty()) GTEST_SKIP() << "no sipp";
  ASSERT_EQ(0u, offer.find("v=0\r\no=user1 "));
  sdp::session_description d;
  ASSERT_TRUE(sdp::parse(d, kivo::string_ref(offer.c_str())));
  EXPECT_EQ(offer, s(sdp::to_text(d)));
}
