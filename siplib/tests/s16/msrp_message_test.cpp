// The MSRP message model: values, the frame writer, the frame finder and
// the frame parser, against the examples of RFC 4975 and RFC 4976.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MsrpMessage.h"

using namespace Msrp::Core;

namespace {

std::string str(const kivo::string& s) { return std::string(s.view()); }
kivo::string_ref sref(const std::string& s) { return kivo::string_ref(s.data(), int32_t(s.size())); }

std::string written(const Message& m) {
  kivo::string out;
  formatFrame(m, out);
  return str(out);
}

const char* const Rfc4975Send =
    "MSRP a786hjs2 SEND\r\n"
    "To-Path: msrp://biloxi.example.com:12763/kjhd37s2s20w2a;tcp\r\n"
    "From-Path: msrp://atlanta.example.com:7654/jshA7weztas;tcp\r\n"
    "Message-ID: 87652491\r\n"
    "Byte-Range: 1-25/25\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Hey Bob, are you there?\r\n"
    "-------a786hjs2$\r\n";

const char* const Rfc4975Ok =
    "MSRP a786hjs2 200 OK\r\n"
    "To-Path: msrp://atlanta.example.com:7654/jshA7weztas;tcp\r\n"
    "From-Path: msrp://biloxi.example.com:12763/kjhd37s2s20w2a;tcp\r\n"
    "-------a786hjs2$\r\n";

const char* const Rfc4975Report =
    "MSRP dkei38sd REPORT\r\n"
    "To-Path: msrp://alicepc.example.com:7777/iau39soe2843z;tcp\r\n"
    "From-Path: msrp://bob.example.com:8888/9di4eae923wzd;tcp\r\n"
    "Message-ID: 12339sdqwer\r\n"
    "Byte-Range: 1-106/106\r\n"
    "Status: 000 200 OK\r\n"
    "-------dkei38sd$\r\n";

// RFC 4976's AUTH exchange.
const char* const Rfc4976Auth =
    "MSRP 49fh AUTH\r\n"
    "To-Path: msrps://alice@intra.example.com;tcp\r\n"
    "From-Path: msrps://alice.example.com:9892/98cjs;tcp\r\n"
    "-------49fh$\r\n";
const char* const Rfc4976Challenge =
    "MSRP 49fh 401 Unauthorized\r\n"
    "To-Path: msrps://alice.example.com:9892/98cjs;tcp\r\n"
    "From-Path: msrps://alice@intra.example.com;tcp\r\n"
    "WWW-Authenticate: Digest realm=\"intra.example.com\", qop=\"auth\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"\r\n"
    "-------49fh$\r\n";
const char* const Rfc4976Ok =
    "MSRP 49fi 200 OK\r\n"
    "To-Path: msrps://alice.example.com:9892/98cjs;tcp\r\n"
    "From-Path: msrps://alice@intra.example.com;tcp\r\n"
    "Use-Path: msrps://intra.example.com:9000/jui787s2f;tcp\r\n"
    "Expires: 900\r\n"
    "-------49fi$\r\n";

TEST(MsrpFrame, RfcExamplesRoundTripByteExact) {
  for (const char* text : {Rfc4975Send, Rfc4975Ok, Rfc4975Report, Rfc4976Auth, Rfc4976Challenge, Rfc4976Ok}) {
    const std::string t(text);
    EXPECT_EQ(findFrameEnd(sref(t)), int32_t(t.size())) << t;
    kivo::auto_ptr<Message> m = parseFrame(sref(t));
    ASSERT_TRUE(m) << t;
    EXPECT_EQ(written(*m), t);
  }
  kivo::auto_ptr<Message> m = parseFrame(Rfc4975Send);
  const Request* r = m->asRequest();
  ASSERT_TRUE(r);
  EXPECT_EQ(str(r->method), "SEND");
  EXPECT_EQ(str(r->transactionId), "a786hjs2");
  EXPECT_EQ(str(r->messageId), "87652491");
  EXPECT_EQ(str(r->body), "Hey Bob, are you there?");
  EXPECT_EQ(str(r->contentType.type), "text");
  EXPECT_EQ(r->byteRange.start, 1);
  EXPECT_EQ(r->byteRange.end, 25);
  EXPECT_EQ(r->byteRange.total, 25);
  EXPECT_EQ(r->continuation, Complete);
  EXPECT_TRUE(r->headers.empty());
  ASSERT_EQ(r->toPath.size(), 1);
  EXPECT_EQ(str(r->toPath[0].authority.host), "biloxi.example.com");
  EXPECT_EQ(r->toPath[0].authority.port, 12763);
  EXPECT_EQ(str(r->toPath[0].sessionId), "kjhd37s2s20w2a");

  m = parseFrame(Rfc4976Ok);
  const Response* s = m->asResponse();
  ASSERT_TRUE(s);
  EXPECT_EQ(str(s->statusCode), "200");
  EXPECT_EQ(str(s->comment), "OK");
  EXPECT_EQ(str(headerValue(s->headers, "use-path")), "msrps://intra.example.com:9000/jui787s2f;tcp");
  m = parseFrame(Rfc4975Report);
  kivo::string ns, code, comment;
  ASSERT_TRUE(parseStatusHeader(m->headers, ns, code, comment));
  EXPECT_EQ(str(ns) + "|" + str(code) + "|" + str(comment), "000|200|OK");
}

TEST(MsrpFrame, WriterLayout) {
  kivo::auto_ptr<Request> r = Request::create();
  r->transactionId = "tid1";
  r->method = "SEND";
  Uri a, b;
  ASSERT_TRUE(a.parse("msrp://a.example:1/s1;tcp"));
  ASSERT_TRUE(b.parse("msrp://[2001:db8::1]:2/s2;tcp"));
  r->toPath.push_back(a);
  r->fromPath.push_back(b);
  r->messageId = "m1";
  r->successReport = Yes;
  r->byteRange = {1, 0, 0};
  // A bodiless SEND: no Content-Type, the end-line right after the headers.
  EXPECT_EQ(written(*r),
            "MSRP tid1 SEND\r\nTo-Path: msrp://a.example:1/s1;tcp\r\nFrom-Path: msrp://[2001:DB8:0:0:0:0:0:1]:2/s2;tcp\r\n"
            "Message-ID: m1\r\nSuccess-Report: yes\r\nByte-Range: 1-0/0\r\n-------tid1$\r\n");
  // CR and LF inside a value cannot start a line of their own.
  r->headers.emplace_back("X-Note", "a\r\nInjected: 1");
  r->failureReport = Partial;
  r->continuation = More;
  r->byteRange = {};
  r->successReport = No;
  r->body = "x";
  r->contentType.parse("text/plain; charset=utf-8");
  r->contentDisposition.parse("attachment; filename=a.txt");
  EXPECT_EQ(written(*r),
            "MSRP tid1 SEND\r\nTo-Path: msrp://a.example:1/s1;tcp\r\nFrom-Path: msrp://[2001:DB8:0:0:0:0:0:1]:2/s2;tcp\r\n"
            "Message-ID: m1\r\nFailure-Report: partial\r\nX-Note: a  Injected: 1\r\n"
            "Content-Disposition: attachment;filename=a.txt\r\nContent-Type: text/plain;charset=utf-8\r\n\r\nx\r\n"
            "-------tid1+\r\n");
  kivo::string logged;
  formatFrameForLog(*r, logged);
  EXPECT_NE(str(logged).find("\n[1 octet body]\n-------tid1+\n"), std::string::npos) << str(logged);

  kivo::auto_ptr<Response> s = Response::create();
  s->transactionId = "t";
  s->statusCode = "200";
  s->toPath.push_back(a);
  s->fromPath.push_back(a);
  EXPECT_EQ(written(*s).substr(0, written(*s).find("\r\n")), "MSRP t 200");
  s->comment = "OK";
  EXPECT_EQ(written(*s).substr(0, written(*s).find("\r\n")), "MSRP t 200 OK");
}

TEST(MsrpFrame, AuthorizationIsMaskedInTheLog) {
  kivo::auto_ptr<Request> r = Request::create();
  r->transactionId = "t";
  r->method = "AUTH";
  Uri a;
  ASSERT_TRUE(a.parse("msrp://a.example:1;tcp"));
  r->toPath.push_back(a);
  r->fromPath.push_back(a);
  setHeader(r->headers, "Authorization", "Digest username=\"u\", response=\"secretdigest\"");
  kivo::string logged;
  formatFrameForLog(*r, logged);
  EXPECT_EQ(str(logged).find("secretdigest"), std::string::npos) << str(logged);
  EXPECT_NE(str(logged).find("Authorization: ********"), std::string::npos) << str(logged);
  kivo::string received;
  kivo::string frame;
  formatFrame(*r, frame);
  receivedFrameForLog(frame, received);
  EXPECT_EQ(str(received).find("secretdigest"), std::string::npos) << str(received);
}

TEST(MsrpFrame, FindFrameEnd) {
  const std::string body = "line\r\n-------other$\r\n-------tid\r\nmore";
  const std::string frame = "MSRP tid SEND\r\nTo-Path: msrp://a:1/s;tcp\r\nFrom-Path: msrp://b:2/t;tcp\r\n"
                            "Content-Type: text/plain\r\n\r\n" + body + "\r\n-------tid$\r\n";
  struct Case {
    std::string bytes;
    int32_t expected;
  } cases[] = {
      {frame, int32_t(frame.size())},
      {frame + "MSRP next", int32_t(frame.size())},
      {frame.substr(0, frame.size() - 1), 0},           // end-line without its LF
      {frame.substr(0, frame.size() - 20), 0},          // body still arriving
      {"MSRP tid SEND\r\n-------tid$\r\n", 28},
      {"MSRP tid SEND\r\n-------tid\r\n", 0},          // no flag
      {"MSRP tid SEND\r\n-------tidx$\r\n", 0},        // another id
      {"MSRP tid SEND\r\n-------tid#\r\n", 28},
      {"MSRP", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(findFrameEnd(sref(c.bytes)), c.expected) << c.bytes;
  kivo::auto_ptr<Message> m = parseFrame(sref(frame));
  ASSERT_TRUE(m);
  EXPECT_EQ(str(m->asRequest()->body), body);
}

struct Collected {
  int frames = 0;
  int parsed = 0;
};

FramingResult feed(const std::string& bytes, Collected& c, kivo::string& input) {
  input.append(sref(bytes));
  return readFrames(input, FrameSink([&c](kivo::string_ref, kivo::auto_ptr<Message> m) {
    ++c.frames;
    if (m) ++c.parsed;
    return true;
  }));
}

TEST(MsrpFrame, ReadingTheStream) {
  const std::string ok(Rfc4975Ok);
  {
    // Byte by byte: nothing before the end-line is complete.
    Collected c;
    kivo::string input;
    for (char ch : ok + Rfc4975Send) ASSERT_EQ(feed(std::string(1, ch), c, input), FramingResult::Ok);
    EXPECT_EQ(c.frames, 2);
    EXPECT_EQ(c.parsed, 2);
    EXPECT_TRUE(input.empty());
  }
  {
    // A lone CRLF between frames is a framing error once 5 bytes are there.
    Collected c;
    kivo::string input;
    EXPECT_EQ(feed(ok + "\r\n", c, input), FramingResult::Ok);
    EXPECT_EQ(feed("MSR", c, input), FramingResult::NotMsrp);
    EXPECT_EQ(c.frames, 1);
  }
  {
    // 10239 bytes without an end wait; 10240 fail.
    const std::string start = "MSRP t SEND\r\nTo-Path: msrp://a:1/s;tcp\r\n";
    Collected c;
    kivo::string input;
    EXPECT_EQ(feed(start + std::string(MaxFrameSize - 1 - start.size(), 'x'), c, input), FramingResult::Ok);
    EXPECT_EQ(feed("x", c, input), FramingResult::TooLarge);
    EXPECT_EQ(str(framingErrorText(FramingResult::TooLarge)), "Framing error. Received packet is too large.");
  }
  {
    // An ill-formed frame is handed on as such; reading goes on.
    Collected c;
    kivo::string input;
    EXPECT_EQ(feed("MSRP t SEND\r\nbad line\r\n-------t$\r\n" + ok, c, input), FramingResult::Ok);
    EXPECT_EQ(c.frames, 2);
    EXPECT_EQ(c.parsed, 1);
  }
}

TEST(MsrpFrame, IllFormedFrames) {
  const std::string paths = "To-Path: msrp://a.example:1/s;tcp\r\nFrom-Path: msrp://b.example:2/t;tcp\r\n";
  struct Case {
    std::string frame;
    bool ok;
  } cases[] = {
      {"MSRP t SEND\r\n" + paths + "-------t$\r\n", true},
      {"MSRP t SEND extra\r\n" + paths + "-------t$\r\n", false},  // fourth token on a request
      {"MSRP t 200 \r\n" + paths + "-------t$\r\n", false},       // empty fourth token
      {"MSRP t 200\r\n" + paths + "-------t$\r\n", true},
      {"MSRP t  SEND\r\n" + paths + "-------t$\r\n", false},
      {"MSRP t SEND\r\nTo-Path: msrp://a.example:1/s;tcp\r\n-------t$\r\n", false},  // no From-Path
      {"MSRP t SEND\r\n" + paths + "Success-Report: partial\r\n-------t$\r\n", false},
      {"MSRP t SEND\r\n" + paths + "Failure-Report: partial\r\n-------t$\r\n", true},
      {"MSRP t SEND\r\n" + paths + "Byte-Range: 0-5/10\r\n-------t$\r\n", false},
      {"MSRP t SEND\r\n" + paths + "X-Empty:\r\n-------t$\r\n", false},
      {"MSRP t SEND\r\n" + paths + "no colon\r\n-------t$\r\n", false},
      {"MSRP t SEND\r\n" + paths + "\r\nbody\r\n-------t$\r\n", false},  // body without Content-Type
      {"MSRP t SEND\r\n" + paths + "Content-Type: text\r\n\r\nbody\r\n-------t$\r\n", false},
      {"MSRP t SEND\r\n" + paths + "Content-Type: text/plain\r\n\r\nbody\r\n-------t$\r\n", true},
      {"MSRP t SEND\r\n" + paths + "-------u$\r\n", false},  // someone else's end-line
      {"MSRP t SEND\r\n" + paths + "-------t!\r\n", false},
      {"HTTP t SEND\r\n" + paths + "-------t$\r\n", false},
      {"MSRP t send\r\n" + paths + "-------t$\r\n", false},  // a method is upper-case letters
      {"MSRP t SE\nND\r\n" + paths + "-------t$\r\n", false},
      {"MSRP t SEND2\r\n" + paths + "-------t$\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(parseFrame(sref(c.frame))), c.ok) << c.frame;
  // Content-Type and Content-Disposition of a bodiless request stay headers.
  const std::string bodiless = "MSRP t SEND\r\n" + paths + "Content-Type: text/plain\r\nContent-Disposition: ??\r\n-------t$\r\n";
  kivo::auto_ptr<Message> m = parseFrame(sref(bodiless));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->headers.size(), 2);
  // A disposition that does not parse stays in the list.
  const std::string badDisposition =
      "MSRP t SEND\r\n" + paths + "Content-Disposition: ;\r\nContent-Type: text/plain\r\n\r\nb\r\n-------t$\r\n";
  m = parseFrame(sref(badDisposition));
  ASSERT_TRUE(m);
  EXPECT_EQ(str(m->asRequest()->contentType.subtype), "plain");
}

TEST(MsrpUri, ParseFormatAndEquality) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  } cases[] = {
      {"msrp://a.example.com:2855/abc;tcp", true, "msrp://a.example.com:2855/abc;tcp"},
      {"MSRPS://a.example.com/abc;tcp", true, "MSRPS://a.example.com/abc;tcp"},
      {"msrp://a.example.com;tcp", true, "msrp://a.example.com;tcp"},
      {"msrp://192.0.2.1/abc;tcp", false, ""},  // an IP literal needs a port
      {"msrp://192.0.2.1:0/abc;tcp", false, ""},
      {"msrp://192.0.2.1:7/abc;tcp", true, "msrp://192.0.2.1:7/abc;tcp"},
      {"msrp://0.0.0.0:7/abc;tcp", false, ""},  // unspecified addresses name no peer
      {"msrp://[::]:7/abc;tcp", false, ""},
      {"msrp://[2001:db8::5]:7/abc;tcp", true, "msrp://[2001:DB8:0:0:0:0:0:5]:7/abc;tcp"},
      {"msrp://a.example.com/abc", false, ""},  // no transport
      {"msrp://a.example.com/abc;", false, ""},
      {"sip://a.example.com/abc;tcp", false, ""},
      {"msrp://a.example.com:99999/abc;tcp", false, ""},
      {"msrp://a.example.com:/abc;tcp", false, ""},
      {"msrp:///abc;tcp", false, ""},
      {"msrp://u@a.example.com:5/abc;tcp;z=1;A;=x;a=2", true, "msrp://u@a.example.com:5/abc;tcp;A=2;z=1"},
      {"msrp://a.example.com:5/abc;tcp;q=\"x;y\"", true, "msrp://a.example.com:5/abc;tcp;q=\"x;y\""},
  };
  for (const auto& c : cases) {
    Uri u;
    ASSERT_EQ(u.parse(c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(str(u.toString()), c.formatted);
    }
  }
  Uri a, b, c, d;
  ASSERT_TRUE(a.parse("msrp://u1@Host.example:5/Sid;TCP;x=1"));
  ASSERT_TRUE(b.parse("MSRP://u2@host.example:5/Sid;tcp;y=2"));
  ASSERT_TRUE(c.parse("msrp://host.example:5/sid;tcp"));
  ASSERT_TRUE(d.parse("msrp://host.example:6/Sid;tcp"));
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));  // session ids compare byte for byte
  EXPECT_FALSE(a.equals(d));
  Path p, q;
  ASSERT_TRUE(parsePath("  msrp://a.example:1/x;tcp   msrp://b.example:2/y;tcp ", p));
  ASSERT_EQ(p.size(), 2);
  EXPECT_FALSE(parsePath("msrp://a.example:1/x;tcp bogus", p));
  EXPECT_EQ(p.size(), 2);  // unchanged
  EXPECT_FALSE(parsePath("   ", p));
  kivo::string out;
  formatPath(p, out);
  EXPECT_EQ(str(out), "msrp://a.example:1/x;tcp msrp://b.example:2/y;tcp");
  ASSERT_TRUE(parsePath(out, q));
  EXPECT_TRUE(pathsEqual(p, q));
  q.pop_back();
  EXPECT_FALSE(pathsEqual(p, q));
}

TEST(MsrpValues, ByteRangeReportModeAndStatus) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  } cases[] = {
      {"1-0/0", true, "1-0/0"},     {"3-*/*", true, "3-*/*"},   {"1-25/25", true, "1-25/25"},
      {" 2 - 9 / * ", true, "2-9/*"}, {"0-5/10", false, ""},    {"5-2/10", false, ""},
      {"5-4/10", true, "5-4/10"},   {"1-20/10", false, ""},     {"1-*/10", true, "1-*/10"},
      {"1-5", false, ""},           {"1/5-3", false, ""},       {"a-5/10", false, ""},
      {"1--5/10", false, ""},       {"1-5/", false, ""},        {"9223372036854775808-*/*", false, ""},
  };
  for (const auto& c : cases) {
    ByteRange r{7, 7, 7};
    ASSERT_EQ(r.parse(c.text), c.ok) << c.text;
    kivo::string out;
    r.format(out);
    EXPECT_EQ(str(out), c.ok ? c.formatted : "7-7/7") << c.text;
  }
  ReportMode mode = Yes;
  EXPECT_TRUE(parseReportMode("PARTIAL", mode));
  EXPECT_EQ(mode, Partial);
  EXPECT_FALSE(parseReportMode("maybe", mode));
  int32_t code = 0;
  for (const char* bad : {"0", "299", "abc", "200x", ""}) EXPECT_FALSE(parseStatusCode(bad, code)) << bad;
  for (int32_t good : {200, 400, 401, 403, 408, 413, 415, 423, 481, 501, 506}) {
    ASSERT_TRUE(parseStatusCode(std::to_string(good).c_str(), code));
    EXPECT_EQ(code, good);
  }
  EXPECT_EQ(str(statusComment(423)), "Parameter Out of Range");
  EXPECT_EQ(str(statusComment(999)), "!!!!");
  HeaderList h;
  setStatusHeader(h, 481);
  EXPECT_EQ(str(headerValue(h, "STATUS")), "000 481 Session Does Not Exist");
  kivo::string ns, cd, comment;
  ASSERT_TRUE(parseStatusHeader(h, ns, cd, comment));
  EXPECT_EQ(str(comment), "Session Does Not Exist");
  setHeader(h, "Status", "000");
  EXPECT_FALSE(parseStatusHeader(h, ns, cd, comment));
  removeHeader(h, "status");
  EXPECT_EQ(findHeader(h, "Status"), 0);
  EXPECT_EQ(str(Msrp::Error::Domain::instance().format(7)), "MSRP(7): !!!");
  EXPECT_EQ(str(Msrp::Error::Domain::instance().format(1)), "MSRP(1): Protocol Violation");
}

TEST(MsrpValues, IdsAreSixteenCharactersOfTheAlphabet) {
  std::vector<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    for (const kivo::string& id : {newTransactionId(), newMessageId(), newSessionId()}) {
      ASSERT_EQ(id.size(), 16);
      for (char c : id) EXPECT_TRUE(isalnum(uint8_t(c))) << str(id);
      seen.push_back(str(id));
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

}  // namespace
