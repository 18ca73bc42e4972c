// Our SDP text inside an INVITE, as a capture file: the protocol analyser
// decodes its media lines and finds nothing malformed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../test_peers.h"
#include "kivo_sdp.h"
#include "sdp_support.h"

namespace sdp = kivo::sdp;
using sdp_test::s;

namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The hex dump that text2pcap reads: offsets and 16 bytes per line.
std::string hex_dump(const std::string& bytes) {
  std::string out;
  char line[32];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      std::snprintf(line, sizeof line, "%s%06zx ", i ? "\n" : "", i);
      out += line;
    }
    std::snprintf(line, sizeof line, " %02x", unsigned(static_cast<unsigned char>(bytes[i])));
    out += line;
  }
  return out + "\n";
}

std::string invite_with(const std::string& body) {
  return "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK776asdhds\r\n"
         "Max-Forwards: 70\r\n"
         "To: <sip:bob@127.0.0.1>\r\n"
         "From: <sip:alice@127.0.0.1>;tag=1928301774\r\n"
         "Call-ID: a84b4c76e66710@127.0.0.1\r\n"
         "CSeq: 314159 INVITE\r\n"
         "Contact: <sip:alice@127.0.0.1>\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(SdpWire, AnalyserFindsNothingMalformedInOurTexts) {
  if (!test_peers::tool_on_path("text2pcap") || !test_peers::tool_on_path("tshark")) GTEST_SKIP() << "no text2pcap/tshark";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sdp_wire_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  int examples = 0;
  for (const auto& [body, d] : sdp_test::written_examples()) {
    const std::string n = std::to_string(examples++);
    const std::string dump = (dir / ("invite" + n + ".txt")).string(), capture = (dir / ("invite" + n + ".pcap")).string();
    std::ofstream(dump) << hex_dump(invite_with(body));
    ASSERT_EQ(0, std::system(("text2pcap -q -u 5060,5060 " + dump + " " + capture + " >/dev/null 2>&1").c_str()));
    const std::string tshark = "tshark -n -o gui.max_tree_depth:100 -r " + capture;
    SCOPED_TRACE(body);
    // Every media line is decoded as such.
    const std::string media = run(tshark + " -Y sdp -T fields -e sdp.media 2>/dev/null");
    size_t m_lines = 0;
    for (size_t at = 0; (at = body.find("\r\nm=", at)) != std::string::npos; ++at) ++m_lines;
    size_t decoded = media.empty() ? 0 : 1;
    for (char c : media) decoded += c == ',';
    EXPECT_EQ(m_lines, decoded) << media;
    // No error-level expert item (a malformed packet is one) other than the
    // analyser's own limit: it takes everything after a key identifier as
    // its length, so a session parameter behind one (as in the published
    // SDES example) is reported as an invalid length.
    std::string errors = run(tshark + " -Y '_ws.expert.severity >= error' -T fields -e _ws.expert.message 2>/dev/null");
    const bool parameter_after_mki = body.find("|1:4 FEC_ORDER") != std::string::npos;
    if (parameter_after_mki) {
      std::string kept;
      size_t at = 0;
      while (at < errors.size()) {
        size_t end = errors.find_first_of(",\n", at);
        if (end == std::string::npos) end = errors.size();
        const std::string item = errors.substr(at, end - at);
        if (!item.empty() && item != "Invalid crypto mki length") kept += item + ";";
        at = end + 1;
      }
      errors = kept;
    }
    EXPECT_EQ("", errors);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
