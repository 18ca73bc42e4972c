// Message-summary bodies: flag, account and the four count groups, with the
// line splitting and the counts grammar (RFC 3842 section 5 examples).
#include <gtest/gtest.h>

#include <string>

#include "MessageSummary.h"

namespace {

MessageSummary parsed(const std::string& body) {
  MessageSummary s;
  EXPECT_TRUE(MessageSummary::parse(s, kivo::string_ref(body.c_str(), int32_t(body.size()))));
  return s;
}

std::string counts(const MessageSummary::Counts& c) {
  return std::to_string(c.newMessages) + "," + std::to_string(c.oldMessages) + "," + std::to_string(c.newUrgent) + "," +
         std::to_string(c.oldUrgent);
}

}  // namespace

TEST(MessageSummary, Rfc3842Example) {
  const MessageSummary s = parsed(
      "Messages-Waiting: yes\r\n"
      "Message-Account: sip:alice@vmail.example.com\r\n"
      "Voice-Message: 2/8 (0/2)\r\n"
      "Fax-Message: 0/0\r\n"
      "Email: 4/3\r\n"
      "Video: 1/2 (1/0)\r\n");
  EXPECT_TRUE(s.messagesWaiting);
  EXPECT_EQ(std::string(s.messageAccount.view()), "sip:alice@vmail.example.com");
  EXPECT_EQ(counts(s.voice), "2,8,0,2");
  EXPECT_EQ(counts(s.fax), "0,0,0,0");
  EXPECT_EQ(counts(s.email), "4,3,0,0");
  EXPECT_EQ(counts(s.video), "1,2,1,0");
}

TEST(MessageSummary, FlagValues) {
  struct Case {
    const char* line;
    bool waiting;
  };
  for (const Case c : {Case{"Messages-Waiting: YES", true}, Case{"messages-waiting:yes", true},
                       Case{"Messages-Waiting: yes please", false}, Case{"Messages-Waiting:", false},
                       Case{" Messages-Waiting: yes", false}}) {
    MessageSummary s;
    s.messagesWaiting = !c.waiting;  // the line decides, except when ignored
    MessageSummary::parse(s, c.line);
    if (c.line[0] == ' ')
      EXPECT_EQ(s.messagesWaiting, !c.waiting) << c.line;
    else
      EXPECT_EQ(s.messagesWaiting, c.waiting) << c.line;
  }
}

TEST(MessageSummary, CountsGrammar) {
  struct Case {
    const char* line;
    const char* voice;
  };
  for (const Case c : {Case{"Voice-Message: 2/8 (0/2)", "2,8,0,2"}, Case{"Voice-Message: 2/8", "2,8,0,0"},
                       Case{"Voicemail: 3/1", "3,1,0,0"}, Case{"Voice-Message: 2 / 8", "0,0,0,0"},
                       Case{"Voice-Message: 2/8 ( 0/2 )", "0,0,0,0"}, Case{"Voice-Message: 2/8 (0/2) extra", "2,8,0,2"},
                       Case{"Voice-Message: 2147483648/1", "0,0,0,0"}, Case{"Voice-Message: -3/+4", "-3,4,0,0"},
                       Case{"Voice-Message: 2/8 junk", "0,0,0,0"}, Case{"Voice-Message: /8", "0,0,0,0"},
                       Case{"Voice-Message: 2/8 (0/2", "0,0,0,0"}, Case{"Voice-Message: -2147483648/2147483647", "-2147483648,2147483647,0,0"}}) {
    EXPECT_EQ(counts(parsed(c.line).voice), c.voice) << c.line;
  }
  // A rejected line keeps what an earlier line gave.
  EXPECT_EQ(counts(parsed("Voice-Message: 1/1\nVoice-Message: x/y\n").voice), "1,1,0,0");
  EXPECT_EQ(counts(parsed("Voice-Message: 1/1\nVoicemail: 5/6\n").voice), "5,6,0,0");
}

TEST(MessageSummary, LineEndingsAndEmptyBody) {
  for (const char* sep : {"\r\n", "\n\r", "\r", "\n", "\r\r"}) {
    const std::string body = std::string("Messages-Waiting: yes") + sep + "Fax: 1/2" + sep + "Email: 3/4";
    const MessageSummary s = parsed(body);
    EXPECT_TRUE(s.messagesWaiting) << sep;
    EXPECT_EQ(counts(s.fax), "1,2,0,0");
    EXPECT_EQ(counts(s.email), "3,4,0,0");
  }
  const MessageSummary empty = parsed("");
  EXPECT_FALSE(empty.messagesWaiting);
  EXPECT_TRUE(empty.messageAccount.empty());
  EXPECT_EQ(counts(empty.voice), "0,0,0,0");
}
