// The response-header parser and the transfer decoders over bytes in
// memory: framing rules, malformed input, chunk edge cases and inflation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kivo_net_http_request.h"
#include "kivo_net_http_transfer_decoder.h"
#include "http_support.h"
#include "kivo_msg_loop.h"

namespace {

namespace http = kivo::network::http;

struct parsed_header {
  http::response r;
  int32_t taken = 0;
  explicit parsed_header(const std::string& text) {
    taken = r.feed(kivo::bytes_ref(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size())));
  }
  std::string field(int i, bool value) const {
    const kivo::string& s = value ? r.fields[i].value : r.fields[i].name;
    return std::string(s.data(), size_t(s.size()));
  }
};

TEST(HttpResponseParser, HeadersParseAndRejectAsTheFramingRulesSay) {
  struct row {
    const char* name;
    std::string text;
    bool ok;
    const char* code;
    int fields;
  };
  const row rows[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, "200", 1},
      {"bare LF line ends", "HTTP/1.1 404 Not Found\nA: b\n\n", true, "404", 1},
      {"no reason", "HTTP/1.1 204\r\n\r\n", true, "204", 0},
      {"blanks trimmed", "HTTP/1.1 200 OK\r\nX-One:value \r\n\r\n", true, "200", 1},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", true, "200", 1},
      {"identity coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n", true, "200", 2},
      {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, "200", 1},
      {"letter in Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", false, "200", 1},
      {"Content-Length above 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", false, "200", 1},
      {"letter in the status", "HTTP/1.1 2x0 OK\r\n\r\n", false, "2", 0},
      {"control byte in the version", "HTTP/1.1\x01 200 OK\r\n\r\n", false, "", 0},
      {"CR without LF", "HTTP/1.1 200 OK\r\nA: b\rC: d\r\n\r\n", false, "200", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    parsed_header p(r.text);
    EXPECT_EQ(p.taken >= 0, r.ok);
    EXPECT_EQ(p.r.header_complete || !r.ok, true);
    EXPECT_EQ(std::string(p.r.status_code.c_str()), r.code);
    EXPECT_EQ(p.r.fields.size(), r.fields);
  }
  parsed_header trimmed("HTTP/1.1 200 OK\r\nX-One:value \r\n\r\n");
  EXPECT_EQ(trimmed.field(0, false), "X-One");
  EXPECT_EQ(trimmed.field(0, true), "value");
}

TEST(HttpResponseParser, StopsAtTheEndOfTheHeaderAndSplitsChallenges) {
  const std::string text =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\"\r\n\r\nBODY";
  parsed_header p(text);
  EXPECT_EQ(p.taken, int32_t(text.size() - 4));
  ASSERT_TRUE(p.r.header_complete);
  ASSERT_EQ(p.r.fields.size(), 2);
  EXPECT_EQ(p.field(0, true), "Basic realm=\"a\"");
  EXPECT_EQ(p.field(1, true).rfind("Digest realm=\"b\"", 0), 0u);
}

TEST(HttpResponseParser, AnOversizedHeaderIsRejected) {
  std::string text = "HTTP/1.1 200 OK\r\n";
  while (text.size() <= size_t(http::response::max_header_bytes)) text += "X-Filler: " + std::string(100, 'a') + "\r\n";
  parsed_header p(text);
  EXPECT_LT(p.taken, 0);
  EXPECT_FALSE(p.r.header_complete);
}

// Runs a decoder over the bytes until it ends, fails, or stops making progress.
struct decoded {
  std::string out;
  int last = 0;
  bool eof = false;
  std::string errors;
};

decoded decode(http::basic_request::transfer_decoder& d) {
  decoded r;
  uint8_t buf[37];  // an odd size, so that reads end inside chunks and lines
  for (int guard = 0; guard < 100000; ++guard) {
    r.last = d.read(kivo::array_ref<uint8_t>(buf, int32_t(sizeof buf)));
    if (r.last < 0) break;
    r.out.append(reinterpret_cast<char*>(buf), size_t(r.last));
    if (d.is_eof() || r.last == 0) break;
  }
  r.eof = d.is_eof();
  kivo::error_stack e = d.errors();
  r.errors = e.to_string().c_str();
  return r;
}


kivo::bytes_ref response_bytes(const std::string& s) { return kivo::bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())); }

TEST(HttpTransferDecoders, ChunkedBodies) {
  kivo::message_loop loop;
  struct row {
    const char* name;
    std::string wire;
    bool closes;
    const char* body;
    bool eof;
    const char* error;  // part of the error text, "" none
  };
  const row rows[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, "hello world", true, ""},
      {"extensions and upper-case size", "1A;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", false,
       "abcdefghijklmnopqrstuvwxyz", true, ""},
      {"trailer fields skipped", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", false, "abc", true, ""},
      {"size above 32 bits", "100000000\r\n", false, "", false, "Ill-formed chunk size."},
      {"size not hexadecimal", "zz\r\n", false, "", false, "Ill-formed chunk size."},
      {"data not followed by CRLF", "3\r\nabcX\r\n0\r\n\r\n", false, "abc", false, "Ill-formed chunk."},
      {"size line too long", std::string(2000, '0'), false, "", false, "Chunk header too long."},
      {"closed inside a chunk", "5\r\nhel", true, "hel", false, "Unexpected end of stream."},
      {"closed at a chunk boundary", "3\r\nabc\r\n", true, "abc", false, "Unexpected end of stream."},
      {"closed in the trailer after the last chunk", "3\r\nabc\r\n0\r\n", true, "abc", true, ""},
      {"waits for more", "3\r\nab", false, "ab", false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int step : {1, 7, 4096}) {
      http::memory_body_source src(response_bytes(r.wire), step, r.closes);
      http::transfer_decoder_chunked2 d(src, kivo::shared_ptr<kivo::message::dispatcher>(), false, "T");
      decoded got = decode(d);
      // Bytes decoded by a read that then fails are not delivered.
      if (!*r.error) {
        EXPECT_EQ(got.out, r.body) << step;
      }
      EXPECT_EQ(got.eof, r.eof) << step;
      if (*r.error) {
        EXPECT_NE(got.errors.find(r.error), std::string::npos) << got.errors;
      } else {
        EXPECT_EQ(got.errors, "");
      }
    }
  }
}

// A memory source that counts the reads that reached it.
class counting_source final : public http::body_source {
 public:
  counting_source(kivo::bytes_ref bytes, int32_t step) : inner_(bytes, step, false) {}
  int read(kivo::array_ref<uint8_t> buffer) override {
    ++reads;
    return inner_.read(buffer);
  }
  kivo::network::socket_state::type state() const override { return inner_.state(); }
  bool notify_can_read(kivo::callback<void(int)> cb) override { return inner_.notify_can_read(std::move(cb)); }
  void put_back(kivo::bytes_ref bytes) override { inner_.put_back(bytes); }
  int32_t position() const { return inner_.position(); }
  int reads = 0;

 private:
  http::memory_body_source inner_;
};

// Many chunks of mixed sizes (with extensions and a trailer) followed by the
// start of another response: whatever the read and output sizes, the data
// comes out whole and in order, and the bytes after the body stay in the
// source for whoever reads next (they show the connection is not clean).
// With room for it all, the body is decoded out of a few large reads, not a
// read per size line.
TEST(HttpTransferDecoders, ChunkedFramingIsTakenOutWhereTheDataLands) {
  kivo::message_loop loop;
  std::string wire, body;
  uint32_t seed = 7;
  for (int c = 0; c < 300; ++c) {
    seed = seed * 1103515245u + 12345u;
    const int size = 1 + int(seed >> 16) % (c % 10 == 0 ? 3000 : 300);
    std::string data;
    for (int i = 0; i < size; ++i) data += char('a' + (c + i) % 26);
    char line[32];
    std::snprintf(line, sizeof line, c % 7 == 0 ? "%X;ext=%d\r\n" : "%x\r\n", size, c);
    wire += line + data + "\r\n";
    body += data;
  }
  wire += "0\r\nX-Checksum: 12\r\n\r\n";
  const int32_t body_end = int32_t(wire.size());
  wire += "HTTP/1.1 200 OK\r\n";
  struct row {
    int32_t step, output;
    int max_reads;  // 0: not counted
  };
  const row rows[] = {{1, 37, 0}, {7, 1, 0}, {1500, 37, 0}, {1500, 65536, 0}, {4096, 100, 0}, {1 << 20, 1 << 20, 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "step " << r.step << " output " << r.output);
    counting_source src(response_bytes(wire), r.step);
    http::transfer_decoder_chunked2 d(src, kivo::shared_ptr<kivo::message::dispatcher>(), false, "T");
    std::vector<uint8_t> out(size_t(r.output));
    std::string got;
    for (int guard = 0; guard < 1000000 && !d.is_eof(); ++guard) {
      const int n = d.read(kivo::array_ref<uint8_t>(out.data(), r.output));
      ASSERT_GE(n, 0) << d.errors().to_string().c_str();
      got.append(reinterpret_cast<const char*>(out.data()), size_t(n));
    }
    ASSERT_TRUE(d.is_eof());
    EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
    EXPECT_EQ(src.position(), body_end) << "the bytes after the body are left to the next reader";
    if (r.max_reads) EXPECT_LE(src.reads, r.max_reads);
  }
}

// Size lines are at most max_line bytes before their end, however the bytes
// arrive; a longer one is refused even when its end came in the same read.
TEST(HttpTransferDecoders, ChunkSizeLinesAreBoundedInEveryRead) {
  kivo::message_loop loop;
  const int32_t max = http::transfer_decoder_chunked2::max_line;
  struct row {
    int32_t line_length;
    bool ok;
  };
  for (const row& r : {row{max, true}, row{max + 1, false}, row{5000, false}}) {
    std::string line = "1;x=";
    line += std::string(size_t(r.line_length) - line.size(), 'y');
    const std::string wire = line + "\r\nA\r\n0\r\n\r\n";
    for (int32_t step : {1, 64, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << "line " << r.line_length << " step " << step);
      http::memory_body_source src(response_bytes(wire), step, true);
      http::transfer_decoder_chunked2 d(src, kivo::shared_ptr<kivo::message::dispatcher>(), false, "T");
      std::vector<uint8_t> out(1 << 20);
      int n = 0;
      std::string got;
      for (int guard = 0; guard < 100000 && !d.is_eof() && n >= 0; ++guard) {
        n = d.read(kivo::array_ref<uint8_t>(out.data(), int32_t(out.size())));
        if (n > 0) got.append(reinterpret_cast<const char*>(out.data()), size_t(n));
      }
      EXPECT_EQ(d.is_eof(), r.ok);
      if (r.ok) {
        EXPECT_EQ(got, "A");
      } else {
        EXPECT_NE(std::string(d.errors().to_string().c_str()).find("Chunk header too long."), std::string::npos);
      }
    }
  }
}

TEST(HttpTransferDecoders, InflatedBodies) {
  kivo::message_loop loop;
  std::string plain;
  for (int i = 0; plain.size() < 200000; ++i) plain += "line " + std::to_string(i * 7919 % 10007) + " of the body\n";
  const std::string gz = http_test::compress(plain, 31), zl = http_test::compress(plain, 15), raw = http_test::compress(plain, -15);
  struct row {
    const char* name;
    std::string wire;
    int64_t length;  // Content-Length, -1 none (the body ends with the connection)
    bool whole;
    const char* error;
  };
  const row rows[] = {
      {"gzip with its length", gz, int64_t(gz.size()), true, ""},
      {"zlib until the close", zl, -1, true, ""},
      {"raw deflate is refused", raw, int64_t(raw.size()), false, "_zlib.process()"},
      {"length beyond the stream", gz + "0123", int64_t(gz.size() + 4), false, "Inconsistent Content-Length header."},
      {"stream cut by the close", gz.substr(0, gz.size() / 2), -1, false, "Premature end of data."},
      {"stream cut by the length", gz.substr(0, gz.size() / 2), int64_t(gz.size() / 2), false, "Premature end of data."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http::memory_body_source src(response_bytes(r.wire), 1000, true);
    kivo::shared_ptr<kivo::message::dispatcher> route;
    kivo::auto_ptr<http::basic_request::transfer_decoder> inner(new http::transfer_decoder_identity(src, route, r.length, "T"));
    http::transfer_decoder_deflate d(std::move(inner), route, r.length, "T");
    decoded got = decode(d);
    EXPECT_EQ(got.eof, r.whole);
    if (r.whole) {
      EXPECT_TRUE(got.out == plain) << got.out.size();
    }
    if (*r.error) {
      EXPECT_NE(got.errors.find(r.error), std::string::npos) << got.errors;
    } else {
      EXPECT_EQ(got.errors, "");
    }
  }
}

// gzip inside chunked framing: the decoder also consumes the last chunk, so
// the next response on the connection starts clean.
TEST(HttpTransferDecoders, InflatingThroughChunksConsumesTheLastChunk) {
  kivo::message_loop loop;
  const std::string gz = http_test::compress("hello, hello, hello", 31);
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", gz.size());
  const std::string wire = std::string(size) + gz + "\r\n0\r\n\r\n";
  http::memory_body_source src(response_bytes(wire), 3, false);
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::auto_ptr<http::basic_request::transfer_decoder> inner(new http::transfer_decoder_chunked2(src, route, false, "T"));
  http::transfer_decoder_deflate d(std::move(inner), route, -1, "T");
  decoded got = decode(d);
  for (int i = 0; i < 20 && !got.eof && got.last >= 0; ++i) {
    decoded more = decode(d);
    more.out = got.out + more.out;
    got = more;
  }
  EXPECT_TRUE(d.is_eof());
  EXPECT_EQ(got.out, "hello, hello, hello");
  EXPECT_EQ(src.position(), int32_t(wire.size()));
}

TEST(HttpTransferDecoders, ChoiceFollowsTheFieldsAndResponsesWithoutBody) {
  kivo::message_loop loop;
  struct row {
    const char* name;
    const char* method;
    std::string header;
    bool made;
    const char* unsupported;
    int64_t length;
  };
  const row rows[] = {
      {"identity with length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", true, "", 12},
      {"HEAD reads as empty", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", true, "", 0},
      {"304 reads as empty", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n\r\n", true, "", 0},
      {"gzip over chunks", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n", true, "", -1},
      {"unknown content coding", "GET", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n", false, "Content-Encoding: br", -1},
      {"both unsupported texts", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: compress\r\n\r\n",
       false, "Transfer-Encoding: chunked; Content-Encoding: compress", -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http::response resp;
    ASSERT_GE(resp.feed(response_bytes(r.header)), 0);
    http::memory_body_source src(kivo::bytes_ref(), 1, false);
    kivo::string unsupported;
    auto d = http::basic_request::transfer_decoder::choose(src, kivo::shared_ptr<kivo::message::dispatcher>(), r.method,
                                                           resp, "T", unsupported);
    EXPECT_EQ(bool(d), r.made);
    EXPECT_EQ(std::string(unsupported.c_str()), r.unsupported);
    if (d) {
      EXPECT_EQ(d->content_length(), r.length);
      if (r.length == 0) {
        EXPECT_TRUE(d->is_eof());
      }
    }
  }
}

}  // namespace
