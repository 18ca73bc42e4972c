#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "kivo_charset.h"
#include "s01/json_python_support.h"
#include "kivo_exception.h"
#include "kivo_mime_multipart.h"
#include "kivo_random_uniform.h"

using kivo::mime::multipart;

namespace {

std::string text_of(const kivo::array<uint8_t>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), size_t(a.size()));
}
kivo::array<uint8_t> bytes_of(const std::string& s) {
  kivo::array<uint8_t> a;
  a.append(kivo::as_bytes(kivo::string_ref(s.data(), int32_t(s.size()))));
  return a;
}

std::string formatted(const multipart& m, const char* boundary) {
  kivo::array<uint8_t> out;
  m.format(out, boundary);
  return text_of(out);
}

kivo::filesystem2::path path_of(const std::string& name) {
  kivo::wstring w;
  kivo::str::to_wide(w, kivo::string_ref(name.data(), int32_t(name.size())));
  return kivo::filesystem2::path(w.ref());
}

multipart sample(const std::string& file) {
  multipart m;
  m.preamble = bytes_of("This is the preamble.");
  auto& a = m.add_part();
  a.add_header("Content-Disposition", "form-data; name=\"field\"");
  a.body = bytes_of("value with\r\nlines");
  auto& b = m.add_part();
  b.add_header("Content-Disposition", "form-data; name=\"file\"; filename=\"f.bin\"");
  b.add_header("Content-Type", "application/octet-stream");
  b.body_source.reset(new multipart::file_body_source(path_of(file)));
  auto& c = m.add_part();
  c.add_header("Content-Type", "text/plain");
  c.body = bytes_of("");
  m.epilogue = bytes_of("epilogue");
  return m;
}

}  // namespace

TEST(Multipart, EmptyBody) {
  EXPECT_EQ(formatted(multipart(), "B"), "\r\n--B--");
}

TEST(Multipart, FormatStreamAndParseAgree) {
  const std::string file = ::testing::TempDir() + "/multipart_body.bin";
  std::string content;
  for (int i = 0; i < 10000; ++i) content += char(i * 7);
  std::ofstream(file, std::ios::binary) << content;
  const multipart m = sample(file);
  const kivo::string boundary = m.generate_boundary();
  EXPECT_EQ(boundary.length(), 48);
  const std::string whole = formatted(m, boundary.c_str());
  kivo::string as_text;
  m.format(as_text, boundary);
  EXPECT_EQ(std::string(as_text.view()), whole);
  EXPECT_EQ(whole.find("This is the preamble.\r\n--" + std::string(boundary.view()) + "\r\n"), 0u);
  EXPECT_EQ(whole.substr(whole.size() - 12), "--\r\nepilogue");

  auto stream = m.format_and_stream(boundary);
  EXPECT_EQ(stream->remaining(), int64_t(whole.size()));
  EXPECT_EQ(text_of(kivo::read_all(*stream)), whole);
  // Seeking to any place and reading gives the same bytes as skipping.
  for (int64_t at : {int64_t(0), int64_t(5), int64_t(whole.size() / 2), int64_t(whole.size() - 3), int64_t(120), int64_t(1)}) {
    stream->as_seekable()->seek_from_start(at);
    EXPECT_EQ(text_of(kivo::read_all(*stream)), whole.substr(size_t(at))) << at;
  }
  stream->as_seekable()->seek_from_end(-8);
  EXPECT_EQ(text_of(kivo::read_all(*stream)), "epilogue");
  EXPECT_THROW(stream->as_seekable()->seek_from_start(-1), kivo::general_exception);

  multipart back;
  ASSERT_TRUE(back.parse(kivo::as_bytes(kivo::string_ref(whole.data(), int32_t(whole.size()))), boundary));
  EXPECT_EQ(text_of(back.preamble), "This is the preamble.");
  EXPECT_EQ(text_of(back.epilogue), "epilogue");
  ASSERT_EQ(back.parts.size(), 3);
  EXPECT_EQ(text_of(back.parts[0]->body), "value with\r\nlines");
  EXPECT_EQ(back.parts[0]->headers[0]->value.view(), "form-data; name=\"field\"");
  EXPECT_EQ(text_of(back.parts[1]->body), content);
  EXPECT_EQ(back.parts[1]->headers.size(), 2);
  EXPECT_EQ(text_of(back.parts[2]->body), "");
  std::remove(file.c_str());

  // A missing body file gives an empty body in all three forms.
  const multipart missing = sample(file);
  const std::string w = formatted(missing, "XyZ");
  EXPECT_NE(w.find("application/octet-stream\r\n\r\n\r\n--XyZ"), std::string::npos);
  EXPECT_EQ(text_of(kivo::read_all(*missing.format_and_stream("XyZ"))), w);
}

TEST(Multipart, ParseFailuresAndDroppedParts) {
  multipart m;
  m.preamble = bytes_of("keep");
  const char* unfinished = "--b\r\nA: 1\r\n\r\nbody\r\n--b\r\nB: 2\r\n\r\nmore";
  EXPECT_FALSE(m.parse(kivo::as_bytes(unfinished), "b"));
  EXPECT_FALSE(m.parse(kivo::as_bytes("no delimiter at all"), "b"));
  EXPECT_EQ(text_of(m.preamble), "keep");
  // A part without header lines, and one with a malformed line, are dropped.
  const char* body = "pre\r\n--b\r\n\r\nno headers\r\n--b\r\nbad line\r\n\r\nx\r\n--b\r\nGood: yes\r\n\r\nkept\r\n--b-- tail\r\nepi";
  ASSERT_TRUE(m.parse(kivo::as_bytes(body), "b"));
  ASSERT_EQ(m.parts.size(), 1);
  EXPECT_EQ(text_of(m.parts[0]->body), "kept");
  EXPECT_EQ(text_of(m.preamble), "pre");
  EXPECT_EQ(text_of(m.epilogue), "epi");
  // Delimiters back to back enclose an empty part: kept, without headers or
  // body, as is a part whose text is only the blank line.
  struct row {
    const char* body;
    int32_t parts;
  };
  const row rows[] = {
      {"--b\r\n--b--", 1},
      {"--b\r\n--b\r\n--b--\r\n", 2},
      {"--b\r\n\r\n\r\n--b--", 1},
      {"--b\r\nA: 1\r\n\r\nx\r\n--b\r\n--b--", 2},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(m.parse(kivo::as_bytes(r.body), "b")) << r.body;
    ASSERT_EQ(m.parts.size(), r.parts) << r.body;
    const auto& last = *m.parts[r.parts - 1];
    EXPECT_TRUE(last.headers.empty()) << r.body;
    EXPECT_TRUE(last.body.empty()) << r.body;
  }
}

TEST(Multipart, BoundaryAvoidsContent) {
  multipart m;
  // A boundary drawn once is put into the preamble: the next draw differs.
  const kivo::string first = m.generate_boundary();
  m.preamble = bytes_of(std::string(first.view()));
  const kivo::string second = m.generate_boundary();
  EXPECT_NE(std::string(second.view()), std::string(first.view()));
  for (char c : second.view()) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));

  // Content holding all twelve candidates the thread's generator will draw
  // makes generation fail.
  using kivo::random::uniform::generator;
  generator& g = generator::acquire_thread_instance();
  g.seed(12345);
  const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string all;
  for (int i = 0; i < 12; ++i) {
    uint8_t draw[48];
    g.fill_from_alphabet(kivo::array_ref<uint8_t>(draw, 48), kivo::bytes_ref(reinterpret_cast<const uint8_t*>(alphabet), 62));
    all += std::string(reinterpret_cast<char*>(draw), 48) + "|";
  }
  multipart full;
  full.epilogue = bytes_of(all);
  g.seed(12345);
  try {
    (void)full.generate_boundary();
    ADD_FAILURE() << "generation should fail";
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(e.message_view().view(), "Failed to generate suitable MIME multipart boundary");
  }
  // Eleven of them are not enough: the twelfth draw is used.
  g.seed(12345);
  full.epilogue = bytes_of(all.substr(0, 11 * 49));
  EXPECT_EQ(std::string(full.generate_boundary().view()), all.substr(11 * 49, 48));
  generator::release_thread_instance();
}

TEST(MultipartPython, EmailReadsOursAndWeReadEmails) {
  const std::string file = ::testing::TempDir() + "/multipart_py.bin";
  std::ofstream(file, std::ios::binary) << std::string("file\0body\xff", 10) << std::string(300, 'q');
  const multipart m = sample(file);
  const kivo::string boundary = m.generate_boundary();
  const std::string ours = "Content-Type: multipart/form-data; boundary=" + std::string(boundary.view()) +
                           "\r\nMIME-Version: 1.0\r\n\r\n" + formatted(m, boundary.c_str());
  const std::string verdict = run_python(
      "import email,sys\n"
      "msg=email.message_from_bytes(open(sys.argv[1],'rb').read())\n"
      "print(msg.preamble)\n"
      "for p in msg.get_payload():\n"
      "  print(repr(sorted(p.items())), repr(p.get_payload(decode=True)))\n"
      "print(repr(msg.epilogue))\n",
      ours);
  std::istringstream lines(verdict);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "This is the preamble.");
  std::getline(lines, line);
  EXPECT_EQ(line, "[('Content-Disposition', 'form-data; name=\"field\"')] b'value with\\r\\nlines'");
  std::getline(lines, line);
  EXPECT_NE(line.find("b'file\\x00body\\xffqqq"), std::string::npos) << line;
  std::getline(lines, line);
  EXPECT_EQ(line, "[('Content-Type', 'text/plain')] b''");
  std::getline(lines, line);
  EXPECT_EQ(line, "'epilogue'");
  std::remove(file.c_str());

  // Python builds a message; we parse it at its boundary.
  const std::string theirs = run_python(
      "from email.mime.multipart import MIMEMultipart\n"
      "from email.mime.text import MIMEText\n"
      "from email.mime.application import MIMEApplication\n"
      "import sys\n"
      "m=MIMEMultipart('mixed',boundary='py-boundary-123')\n"
      "m.preamble='python preamble'\n"
      "m.attach(MIMEText('hello from python','plain'))\n"
      "m.attach(MIMEApplication(bytes(range(256)),Name='blob.bin'))\n"
      "m.epilogue='the end'\n"
      "sys.stdout.buffer.write(m.as_bytes().replace(b'\\n',b'\\r\\n'))\n",
      "");
  const size_t body_at = theirs.find("\r\n\r\n") + 4;
  multipart parsed;
  ASSERT_TRUE(parsed.parse(kivo::as_bytes(kivo::string_ref(theirs.data() + body_at, int32_t(theirs.size() - body_at))),
                           "py-boundary-123"));
  EXPECT_EQ(text_of(parsed.preamble), "python preamble");
  ASSERT_EQ(parsed.parts.size(), 2);
  EXPECT_EQ(text_of(parsed.parts[0]->body), "hello from python");
  bool has_type = false;
  for (const auto& h : parsed.parts[0]->headers)
    has_type = has_type || (h->name.view() == "Content-Type" && h->value.view() == "text/plain; charset=\"us-ascii\"");
  EXPECT_TRUE(has_type);
  EXPECT_NE(text_of(parsed.parts[1]->body).find("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), std::string::npos);
  EXPECT_EQ(text_of(parsed.epilogue).substr(0, 7), "the end");
}
