// The event channel's stream parser: documents cut from an endless stream
// fed in pieces, element texts trimmed of their blanks, and what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "Broadsoft_Xsi_Client.h"
#include "Broadsoft_Xsi_EventChannel.h"
#include "kivo_xml_tree.h"
#include "xsi_support.h"

namespace {

using Broadsoft::Xsi::Hidden::EventChannel;

struct ChannelFixture {
  http_test::comm_fixture comm;
  Broadsoft::Xsi::Client client{comm.comm, xsi_test::settingsFor("http://127.0.0.1:1"), "Test"};
  EventChannel& channel() { return client.shared().eventChannel(); }
  EventChannel::BodyParser& parser() { return channel().bodyParser(); }
};

std::string compact(const kivo::xml::tree& t) { return xsi_test::text(kivo::xml::tree::to_string(t).ref()); }

const char* const twoEvents =
    "<xsi:Event xmlns:xsi=\"x\"><eventID>1</eventID><eventData><call>a</call></eventData></xsi:Event>\n"
    "  \r\n<xsi:Event><eventID>\n  2 \t\n</eventID></xsi:Event>";

TEST(XsiEventChannel, TwoDocumentsComeOutWholeAndInOrderHoweverTheStreamIsCut) {
  const std::string stream = twoEvents;
  for (size_t piece : {size_t(1), size_t(3), size_t(7), stream.size()}) {
    SCOPED_TRACE(piece);
    ChannelFixture f;
    EXPECT_EQ(f.parser().depth(), 1) << "only the synthetic root is open";
    for (size_t at = 0; at < stream.size(); at += piece)
      ASSERT_TRUE(f.parser().feed(kivo::string_ref(stream.data() + at, int32_t(std::min(piece, stream.size() - at)))));
    auto& docs = f.parser().documents();
    ASSERT_EQ(docs.size(), 2);
    EXPECT_EQ(compact(*docs[0]),
              "<xsi:Event xmlns:xsi=\"x\"><eventID>1</eventID><eventData><call>a</call></eventData></xsi:Event>");
    EXPECT_EQ(compact(*docs[1]), "<xsi:Event><eventID>2</eventID></xsi:Event>");
    EXPECT_EQ(f.parser().depth(), 1);
  }
}

TEST(XsiEventChannel, AnElementsTextIsItsOwnTextWithoutItsChildrensTrimmed) {
  ChannelFixture f;
  ASSERT_TRUE(f.parser().feed("<e>  head <c> inner </c> tail \n</e>"));
  ASSERT_EQ(f.parser().documents().size(), 1);
  const kivo::xml::tree& e = *f.parser().documents()[0];
  EXPECT_EQ(xsi_test::text(e.data.ref()), "head  tail");
  EXPECT_EQ(xsi_test::text(e["c"].data.ref()), "inner");
}

TEST(XsiEventChannel, TheParserRefusesWhatDoesNotBelongToADocument) {
  struct Case {
    const char* name;
    const char* stream;
  };
  const Case refused[] = {
      {"an end tag that differs from the open element", "<a><b></a>"},
      {"an end tag with only the synthetic root open", "</StreamRoot>"},
  };
  for (const Case& k : refused) {
    ChannelFixture f;
    EXPECT_FALSE(f.parser().feed(kivo::string_ref(k.stream))) << k.name;
    EXPECT_TRUE(f.parser().documents().empty()) << k.name;
  }
  // The observer's answers themselves.
  ChannelFixture f;
  EventChannel::BodyParser& p = f.parser();
  EXPECT_FALSE(p.attribute("a", "b")) << "an attribute with only the synthetic root open";
  EXPECT_FALSE(p.end_element()) << "closing the synthetic root";
  EXPECT_TRUE(p.character('x')) << "characters between documents are ignored";
  ASSERT_TRUE(p.feed("text between <d>1</d> more text"));
  ASSERT_EQ(p.documents().size(), 1);
  EXPECT_EQ(compact(*p.documents()[0]), "<d>1</d>");
}

TEST(XsiEventChannel, TheChannelIsLabelledAfterTheLayerAndStaysClosed) {
  ChannelFixture f;
  const std::string layer = xsi_test::text(f.client.shared().label().ref());
  const std::string channel = xsi_test::text(f.channel().label().ref());
  EXPECT_EQ(layer.rfind("TestBroadsoftXsi[", 0), 0u) << layer;
  EXPECT_EQ(channel.rfind(layer + "EventChannel[", 0), 0u) << channel;
  EXPECT_EQ(channel.back(), ']');
  EXPECT_EQ(f.channel().state(), 0);
}

}  // namespace
