// link: siplib ref::osip2 ref::liquid
// Text messaging, paired with references in the same run: an incoming
// MESSAGE from its text to the written 200 once the engine takes it
// (parse, the context's dispatch, the manager's queue, the answer) against
// libosip2 parsing it and building and writing the 200; the parse alone on
// both sides gives the parse share; 480 samples of comfort noise against
// libliquid's IIR filter over the same uniform excitation and coefficients.
// Short messages are paired with libgammu in sms_pidf.
#include <liquid/liquid.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <string>
#include <vector>

#include "ComfortNoise.h"
#include "Sip_TextMessageManager.h"
#include "bench_report.h"
#include "kivo_net_sip_layer_message.h"
#include "osip_bench_support.h"
#include "sip_context_bench_support.h"

namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

std::string messageText(int i) {
  const std::string body = "Are we still on for lunch at noon? Message number " + std::to_string(i);
  return "MESSAGE sip:alice@example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKm" + std::to_string(i) + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: \"Bob\" <sip:bob@example.org>;tag=b" + std::to_string(i) + "\r\n"
         "To: <sip:alice@example.com>\r\n"
         "Call-ID: m" + std::to_string(i) + "@example.org\r\n"
         "CSeq: 1 MESSAGE\r\n"
         "Content-Type: text/plain;charset=UTF-8\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr int kMessages = 1000;

void BM_incoming_ours(benchmark::State& state) {
  // The manager registers its handler only when messages are allowed.
  sip_bench::context c([](Sip::Settings& s) { s.Optional.Allow.Message = true; });
  std::vector<std::string> texts;
  for (int i = 0; i < kMessages; ++i) texts.push_back(messageText(i));
  Sip::TextMessageManager manager(*c.shared);
  kivo::string wire;
  uint32_t id = 1;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      c.shared->requestHandler(id++, sip_bench::parse_received(texts[size_t(i)]));
      c.loop->run();
      kivo::auto_ptr<Sip::TextMessage> m = manager.nextIncomingTextMessage();
      c.loop->run();
      benchmark::DoNotOptimize(m.get());
    }
    // What the transport was given is written as the wire would carry it.
    auto& sent = c.transport->sent;
    for (auto& r : sent) {
      wire.clear();
      msg::write_message(wire, *r, nullptr);
      benchmark::DoNotOptimize(wire.data());
    }
    sent.clear();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

void BM_incoming_osip(benchmark::State& state) {
  parser_init();
  std::vector<std::string> texts;
  for (int i = 0; i < kMessages; ++i) texts.push_back(messageText(i));
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      osip_message_t* req = nullptr;
      osip_message_init(&req);
      osip_message_parse(req, texts[size_t(i)].data(), texts[size_t(i)].size());
      osip_message_t* resp = osip_bench::response_to(req, 200, "OK");
      osip_to_set_tag(resp->to, osip_strdup("t1"));
      char* out = nullptr;
      size_t len = 0;
      osip_message_to_str(resp, &out, &len);
      benchmark::DoNotOptimize(out);
      osip_free(out);
      osip_message_free(resp);
      osip_message_free(req);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

void BM_parse_ours(benchmark::State& state) {
  const std::string text = messageText(7);
  for (auto _ : state) {
    kivo::auto_ptr<tree> t = sip_bench::parse_received(text);
    benchmark::DoNotOptimize(t.get());
  }
}

void BM_parse_osip(benchmark::State& state) {
  parser_init();
  const std::string text = messageText(7);
  for (auto _ : state) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_parse(m, text.data(), text.size());
    benchmark::DoNotOptimize(m);
    osip_message_free(m);
  }
}

constexpr float kA[6] = {-0.9191479f, 0.10066729f, 0.08943641f, -0.21879491f, -0.18546133f, 0.15041f};

void BM_noise_ours(benchmark::State& state) {
  ComfortNoise noise(1000);
  int16_t out[480];
  for (auto _ : state) {
    noise.fill(out, 480);
    benchmark::DoNotOptimize(out);
  }
  state.counters["ns/sample"] = benchmark::Counter(double(state.iterations()) * 480 * 1e-9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_noise_liquid(benchmark::State& state) {
  float b[1] = {1.0f};
  float a[7] = {1.0f, kA[0], kA[1], kA[2], kA[3], kA[4], kA[5]};
  iirfilt_rrrf q = iirfilt_rrrf_create(b, 1, a, 7);
  kivo::random::uniform::generator random;
  float x[480], y[480];
  int16_t out[480];
  const float scale = 1000.0f / 32768.0f;
  for (auto _ : state) {
    // The same excitation and conversion as ours, around the library's filter.
    for (int i = 0; i < 480; ++i) x[i] = scale * (2.0f * float(random.next()) * (1.0f / 4294967296.0f) - 1.0f);
    iirfilt_rrrf_execute_block(q, x, 480, y);
    for (int i = 0; i < 480; ++i) {
      float s = y[i] * 32768.0f;
      s = s < 0 ? s - 0.5f : s + 0.5f;
      out[i] = s <= -32768.0f ? int16_t(-32768) : s >= 32767.0f ? int16_t(32767) : int16_t(int32_t(s));
    }
    benchmark::DoNotOptimize(out);
  }
  iirfilt_rrrf_destroy(q);
  state.counters["ns/sample"] = benchmark::Counter(double(state.iterations()) * 480 * 1e-9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_incoming_ours)->Name("incoming_message_to_200/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_incoming_osip)->Name("incoming_message_to_200/osip")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parse_ours)->Name("message_parse/ours");
BENCHMARK(BM_parse_osip)->Name("message_parse/osip");
BENCHMARK(BM_noise_ours)->Name("comfort_noise_480/ours");
BENCHMARK(BM_noise_liquid)->Name("comfort_noise_480/liquid");

SOFTPHONE_BENCH_MAIN()
