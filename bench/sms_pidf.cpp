// link: ref::gammu LibXml2::LibXml2
// Short messages: coding 10^4 texts of 400 characters into concatenated
// parts with their SUBMIT PDUs and decoding the parts back to text, in the
// default alphabet (extension characters included) and in UCS2, against
// libgammu on the same texts. Presence documents: reading and writing a 4 KB
// document (text to model to text) against libxml2's read and dump.
#include <gammu.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_pidf.h"
#include "kivo_protocol_umts_short_message_pdu.h"
#include "kivo_protocol_umts_short_message_text.h"
#include "kivo_xml_parser.h"

namespace codec = kivo::protocol::umts::short_message::codec;

namespace {

constexpr int text_count = 10000;

// 10^4 texts of exactly 400 characters made of the words in turn, each text
// starting one word later.
std::vector<std::string> build_texts(const std::vector<std::string>& words) {
  std::vector<std::string> v;
  for (int i = 0; i < text_count; ++i) {
    std::string s;
    int chars = 0;
    for (size_t w = size_t(i); chars < 400; ++w) {
      const std::string word = words[w % words.size()] + " ";
      for (size_t k = 0; k < word.size() && chars < 400;) {
        const unsigned char c = static_cast<unsigned char>(word[k]);
        const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        s.append(word, k, len);
        k += len;
        ++chars;
      }
    }
    v.push_back(s);
  }
  return v;
}

// 0: default alphabet with extension characters; 1: Cyrillic (UCS2).
const std::vector<std::string>& texts(int which) {
  static const std::vector<std::string> sets[2] = {
      build_texts({"Meet", "at", "{gate}", "5", "cost", "20€", "[ok]", "see", "you", "soon!", "~bye"}),
      build_texts({"Привет", "как", "дела", "встреча", "в", "пять", "до", "скорого"}),
  };
  return sets[which];
}

void sms_ours(benchmark::State& state) {
  const auto& v = texts(int(state.range(0)));
  kivo::array<codec::message_part> parts;
  codec::byte_array pdu;
  kivo::string back;
  int64_t part_count = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < v.size(); ++i) {
      parts.clear();
      codec::encode_text(parts, kivo::string_ref(v[i].data(), int32_t(v[i].size())), uint32_t(i & 0xFF), 0);
      for (const auto& part : parts) {
        codec::submit s;
        s.destination.assign("12345");
        codec::submit_from_part(s, part);
        pdu.clear();
        codec::encode_submit(s, pdu);
        benchmark::DoNotOptimize(pdu.data());
      }
      part_count += parts.size();
      back.clear();
      codec::decode_parts(back, parts);
      if (back.size() != int32_t(v[i].size())) state.SkipWithError("text changed on the way");
    }
  }
  state.counters["parts/text"] = double(part_count) / double(state.iterations() * v.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}

void sms_gammu(benchmark::State& state) {
  const auto& v = texts(int(state.range(0)));
  const bool ucs2 = state.range(0) == 1;
  auto multi = std::make_unique<GSM_MultiSMSMessage>();
  auto info = std::make_unique<GSM_MultiPartSMSInfo>();
  std::vector<unsigned char> buffer(2 * 1024);
  unsigned char frame[512];
  int64_t part_count = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < v.size(); ++i) {
      GSM_ClearMultiPartSMSInfo(info.get());
      DecodeUTF8(buffer.data(), v[i].c_str(), v[i].size());
      info->EntriesNum = 1;
      info->UnicodeCoding = ucs2;
      info->Class = -1;
      info->Entries[0].ID = SMS_ConcatenatedTextLong;
      info->Entries[0].Buffer = buffer.data();
      std::memset(multi.get(), 0, sizeof(GSM_MultiSMSMessage));
      if (GSM_EncodeMultiPartSMS(nullptr, info.get(), multi.get()) != ERR_NONE) state.SkipWithError("gammu encode");
      for (int p = 0; p < multi->Number; ++p) {
        GSM_SMSMessage& sms = multi->SMS[p];
        EncodeUnicode(sms.Number, "12345", 5);
        sms.PDU = SMS_Submit;
        int length = 0;
        GSM_EncodeSMSFrame(nullptr, &sms, frame, PHONE_SMSSubmit, &length, TRUE);
        benchmark::DoNotOptimize(frame);
      }
      part_count += multi->Number;
      GSM_MultiPartSMSInfo decoded;
      GSM_ClearMultiPartSMSInfo(&decoded);
      if (!GSM_DecodeMultiPartSMS(nullptr, &decoded, multi.get(), FALSE)) state.SkipWithError("gammu decode");
      benchmark::DoNotOptimize(decoded.Entries[0].Buffer);
      GSM_FreeMultiPartSMSInfo(&decoded);
    }
  }
  state.counters["parts/text"] = double(part_count) / double(state.iterations() * v.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}

std::string presence_document() {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
      "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" xmlns:c=\"urn:ietf:params:xml:ns:pidf:cipid\" "
      "entity=\"sip:alice@example.com\">\n";
  int i = 0;
  while (s.size() < 3900) {
    const std::string n = std::to_string(i++);
    s += "  <tuple id=\"t" + n + "\"><status><basic>open</basic></status><dm:deviceID>urn:uuid:" + n +
         "</dm:deviceID><contact priority=\"0.8\">sip:alice@192.0.2." + n +
         "</contact><note xml:lang=\"en\">At the desk</note><timestamp>2026-12-16T20:00:00Z</timestamp></tuple>\n"
         "  <dm:person id=\"p" + n + "\"><c:display-name>Alice</c:display-name><rpid:activities from=\"2026-12-16T08:00:00Z\">"
         "<rpid:on-the-phone/></rpid:activities><rpid:mood><rpid:happy/></rpid:mood><dm:note>Busy</dm:note></dm:person>\n"
         "  <dm:device id=\"d" + n + "\"><dm:deviceID>urn:uuid:" + n + "</dm:deviceID></dm:device>\n";
  }
  s += "</presence>\n";
  return s;
}

const std::string& presence_text() {
  static const std::string d = presence_document();
  return d;
}

void pidf_ours(benchmark::State& state) {
  const std::string& d = presence_text();
  kivo::pidf::write_policy policy;
  policy.sub_handling = kivo::pidf::write_policy::allow;
  policy.provide_activities = policy.provide_device_id = policy.provide_mood = true;
  policy.provide_status_icon = policy.provide_note = true;
  for (auto _ : state) {
    kivo::auto_ptr<kivo::xml::tree> t(new kivo::xml::tree());
    kivo::xml::parse(*t, kivo::string_ref(d.data(), int32_t(d.size())));
    kivo::pidf::presence p;
    if (!p.read(static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(t))) state.SkipWithError("read failed");
    kivo::xml::tree out;
    p.write(out, "sip:alice@example.com", policy);
    const kivo::string text = kivo::xml::tree::to_string(out);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void pidf_libxml2(benchmark::State& state) {
  const std::string& d = presence_text();
  for (auto _ : state) {
    xmlDocPtr x = xmlReadMemory(d.data(), int(d.size()), "p.xml", nullptr, XML_PARSE_NONET);
    if (!x) state.SkipWithError("parse failed");
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpMemory(x, &text, &size);
    benchmark::DoNotOptimize(text);
    xmlFree(text);
    xmlFreeDoc(x);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

}  // namespace

// Argument 0: default alphabet with extension characters; 1: UCS2.
BENCHMARK(sms_ours)->Name("sms_10k_texts/ours")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(sms_gammu)->Name("sms_10k_texts/gammu")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pidf_ours)->Name("pidf_4k/ours");
BENCHMARK(pidf_libxml2)->Name("pidf_4k/libxml2");

SOFTPHONE_BENCH_MAIN()
