// fuzz-label: s14
// fuzz-sources: siplib/tests/s14/rtp_session_support.cpp
// link: siplib
// Arbitrary sequences of incoming MSRP chunks through the session's text
// transport (assembly, delivery, refusal, the wait for missing chunks in
// virtual time): never crashes, never holds more than the allowed number
// of partly received messages, never delivers more than the size limit.
//
// Input: records of 12 header bytes and a body:
//   [0] operation: low 2 bits 0..2 continuation (3: advance time 0..255 s
//       by byte [1] and tick); bit 2 content type "image/png" instead of
//       text; bit 3 pause, bit 4 resume the waits before the chunk
//   [1] message id "m0".."m23" (24 and above: none)
//   [2..5] offset, [6..9] total (0xFFFFFFFF: unknown), both little-endian
//   [10..11] body length, little-endian; the body follows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MsrpBinaryMessage.h"
#include "MsrpCore.h"
#include "platform/clock.h"
#include "rtp_session_support.h"

using namespace rtp_session_test;

namespace {

constexpr int32_t Limit = 4096;

struct Harness {
  platform::virtual_time time;
  SessionFixture* f = nullptr;
  FakeMsrpSession* msrp = nullptr;
  Harness() {
    f = new SessionFixture([](Rtp::Settings& s) { s.Msrp.MaxTextMessageSizeInBytes = Limit; },
                           Rtp::Session::Media::Audio | Rtp::Session::Media::TextMessage);
    msrp = new FakeMsrpSession;
    msrp->state_ = Rtp::Private::IMsrpSession::Established;
    f->session->text.session.reset(msrp);
    f->session->setState(Rtp::Session::NotInTransaction);
    // The waits for missing chunks run in virtual time from here on.
    platform::install_time_source(&time);
  }
};

Harness& harness() {
  static Harness* h = new Harness;
  return *h;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void drain(Rtp::Session& s) {
  while (auto m = s.takeIncomingTextMessage())
    if (m->data.size() > Limit) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  Rtp::Session& s = *h.f->session;
  size_t at = 0;
  while (size - at >= 12) {
    const uint8_t* r = data + at;
    at += 12;
    const uint8_t op = r[0];
    if (op & 8) s.pauseIncomingWaits();
    if (op & 16) s.resumeIncomingWaits();
    if ((op & 3) == 3) {
      h.time.advance_ms(int64_t(r[1]) * 1000);
      s.tick(2);
      drain(s);
      continue;
    }
    const size_t length = std::min<size_t>(size_t(r[10]) | size_t(r[11]) << 8, size - at);
    kivo::auto_ptr<Msrp::Core::Chunk> c(new Msrp::Core::Chunk);
    if (r[1] < 24) c->messageId = kivo::string(("m" + std::to_string(r[1])).c_str());
    c->contentType.parse(kivo::string_ref((op & 4) ? "image/png" : "text/plain"));
    c->offset = int64_t(le32(r + 2));
    const uint32_t total = le32(r + 6);
    c->total = total == 0xFFFFFFFFu ? -1 : int64_t(total);
    c->continuation = Msrp::Core::Continuation(op & 3);
    c->body.assign(kivo::string_ref(reinterpret_cast<const char*>(data + at), int32_t(length)));
    at += length;
    h.msrp->queueChunk(std::move(c));
    s.processTextMessageTraffic();
    if (s.partlyReceivedTextMessages() > Rtp::Session::MaxPartlyReceivedTextMessages) abort();
    drain(s);
  }
  // Nothing of this input stays for the next one.
  s.flushIncomingTextMessages();
  drain(s);
  h.msrp->refused.clear();
  return 0;
}
