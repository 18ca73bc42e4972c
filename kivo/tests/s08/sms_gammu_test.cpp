// Our SMS coding against an independent implementation (python3-gammu): it
// reads the SUBMIT PDUs we write, concatenation headers and UCS2 pairs
// included, and the DELIVER PDUs it writes decode and join with our code.
#include <cstdio>
#include <string>
#include <vector>

#include "kivo_protocol_umts_short_message_pdu.h"
#include "kivo_protocol_umts_short_message_text.h"

namespace codec = kivo::protocol::umts::short_message::codec;
using kivo::bytes_ref;
using kivo::string_ref;

namespace {

std::string to_hex(bytes_ref b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

std::vector<uint8_t> from_hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs a python3 program (with gammu) and gives back its lines of output.
std::vector<std::string> run_python(const std::string& program, const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 -c '" + program + "'";
  for (const std::string& a : args) command += " " + a;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << "python3-gammu is needed: " << output;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Prints per part "sequence total reference coding", then the joined text in hex.
const char* decode_program = R"(
import sys, gammu
text = ""
for h in sys.argv[1:]:
    d = gammu.DecodePDU(bytes.fromhex("00" + h))
    u = d["UDH"]
    print(u["PartNumber"], u["AllParts"], u["ID8bit"], d["Coding"])
    text += d["Text"]
print(text.encode("utf-8").hex())
)";

// Prints the DELIVER PDUs (service-centre address removed) of a text given in hex.
const char* encode_program = R"(
import sys, gammu
text = bytes.fromhex(sys.argv[1]).decode("utf-8")
parts = gammu.EncodeSMS({"Class": -1, "Unicode": sys.argv[2] == "ucs2",
                         "Entries": [{"ID": "ConcatenatedTextLong", "Buffer": text}]})
for p in parts:
    p["Number"] = "12345"
    p["SMSC"] = {"Location": 0, "Number": "", "Validity": "NA"}
    p["Type"] = "Deliver"
    pdu = gammu.EncodePDU(p, "Deliver")
    print(pdu[1 + pdu[0]:].hex())
)";

std::string hex_of_text(const std::string& s) { return to_hex(bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()))); }

std::string repeat(const char* unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

}  // namespace

TEST(SmsGammu, ReadsOurSubmits) {
  struct row {
    std::string text;
    int32_t parts;
    const char* coding;
  };
  const row rows[] = {
      {"hello", 1, "Default_No_Compression"},
      // Its text of escaped characters comes back garbled even for its own PDUs, so
      // the 7-bit rows keep to the locking table.
      {repeat("a", 150) + "\xCE\x94\xC3\xA9@" + repeat("b", 40), 2, "Default_No_Compression"},
      {"hi \xF0\x9F\x98\x80", 1, "Unicode_No_Compression"},
      {"\xD0\x96" + repeat("x", 65) + "\xF0\x9F\x98\x80" + repeat("y", 10), 2, "Unicode_No_Compression"},
  };
  for (const row& r : rows) {
    kivo::array<codec::message_part> parts;
    codec::encode_text(parts, string_ref(r.text.data(), int32_t(r.text.size())), 0x5C, 0);
    ASSERT_EQ(parts.count(), r.parts);
    std::vector<std::string> args;
    for (const codec::message_part& p : parts) {
      codec::submit s;
      s.message_reference = 1;
      s.destination.assign("+4915");
      s.destination.type_of_number = 1;
      s.destination.numbering_plan = 1;
      s.validity_period_format = 2;
      s.validity_period[0] = codec::relative_validity_period(4320).value;
      codec::submit_from_part(s, p);
      codec::byte_array pdu;
      codec::encode_submit(s, pdu);
      args.push_back(to_hex(pdu));
    }
    const auto lines = run_python(decode_program, args);
    ASSERT_EQ(lines.size(), size_t(r.parts + 1));
    for (int32_t i = 0; i < r.parts; ++i) {
      const std::string expected = r.parts == 1 ? std::string("-1 0 ") : std::to_string(i + 1) + " " + std::to_string(r.parts) + " 92";
      EXPECT_EQ(lines[size_t(i)].substr(0, expected.size()), expected) << lines[size_t(i)];
      EXPECT_NE(lines[size_t(i)].find(r.coding), std::string::npos) << lines[size_t(i)];
    }
    EXPECT_EQ(lines.back(), hex_of_text(r.text)) << r.text;
  }
}

TEST(SmsGammu, DecodesItsDelivers) {
  struct row {
    std::string text;
    const char* coding;
    int32_t parts;
  };
  const row rows[] = {
      {repeat("Hello world [] ", 20), "7bit", 3},
      {repeat("\xD0\x96\xD0\xB4", 50), "ucs2", 2},
      {"short", "7bit", 1},
  };
  for (const row& r : rows) {
    const auto lines = run_python(encode_program, {hex_of_text(r.text), r.coding});
    ASSERT_EQ(lines.size(), size_t(r.parts));
    kivo::array<codec::message_part> parts;
    for (const std::string& line : lines) {
      const auto pdu = from_hex(line);
      codec::deliver d;
      string_ref error;
      ASSERT_TRUE(codec::decode_deliver(d, bytes_ref(pdu.data(), int32_t(pdu.size())), nullptr, error))
          << std::string(error.data(), size_t(error.count())) << " " << line;
      ASSERT_TRUE(codec::part_from_deliver(parts.emplace_back(), d));
    }
    EXPECT_EQ(parts.back().total, r.parts);
    kivo::string joined;
    EXPECT_EQ(codec::decode_parts(joined, parts), codec::decoded);
    EXPECT_EQ(std::string(joined.data(), size_t(joined.size())), r.text);
  }
}
