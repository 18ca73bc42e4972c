// fuzz-label: s16
// link: siplib
// An MSRP session of the account's agent, as the RTP session's text
// transport drives it, against a relay whose bytes come from the input,
// over scripted connections in virtual time: the relay's AUTH and its
// digest challenge, then (once ready) connecting to or listening for a
// peer, the peer's SEND and REPORT requests, responses to ours, and a
// message of ours sent. The first byte picks connect or listen (bit 0),
// whether a message is sent once the session is up (bit 1) and whether
// the agent shares connections (bit 2); the rest is the records of
// scripted_connections.h, in which "%T" becomes the transaction id of the
// last request we wrote and "%O" the From-Path we last wrote (our URI), so
// that answers can match.
// Nothing crashes, and the session ends in a state of its table.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MsrpCore.h"
#include "Rtp_MsrpTransport.h"
#include "scripted_connections.h"

namespace {

void replaceAll(std::string& s, const char* what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, std::strlen(what), with);
}

// The transaction id of the last request line ("MSRP <id> <METHOD>") written.
std::string lastTransaction(const std::string& out) {
  size_t at = out.rfind("MSRP ");
  while (at != std::string::npos) {
    if (at == 0 || out[at - 1] == '\n') {
      const size_t start = at + 5, end = out.find(' ', start);
      if (end != std::string::npos) return out.substr(start, end - start);
    }
    if (at == 0) break;
    at = out.rfind("MSRP ", at - 1);
  }
  return std::string();
}

// The value of the last "From-Path" written: our own URI.
std::string lastFromPath(const std::string& out) {
  const size_t at = out.rfind("\r\nFrom-Path: ");
  if (at == std::string::npos) return std::string();
  const size_t start = at + 13, end = out.find("\r\n", start);
  return end == std::string::npos ? std::string() : out.substr(start, end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const uint8_t opt = data[0];
  script s = read_records(data, size, 1);

  run_scripted([&](platform::scoped_virtual_time& clock, scripted_comm& fake, net::communicator2& comm) {
    Msrp::Core::RelaySettings relays;
    Msrp::Core::Relay r;
    r.Address = "127.0.0.1:2855";
    r.UserName = "alice";
    r.Password.assign(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>("secret"), 6));
    relays.relays.push_back(std::move(r));
    relays.EnableConnectionSharing = (opt & 4) != 0;
    Msrp::Core::UserAgent agent(comm, std::move(relays), "Fuzz");
    {
      Rtp::Private::MsrpTransportCore core(agent);
      kivo::auto_ptr<Rtp::Private::IMsrpSession> session = core.createSession();
      using State = Rtp::Private::IMsrpSession;
      bool started = false, sent = false;
      auto rewrite = [&](std::string& bytes, const conn_state& c) {
        replaceAll(bytes, "%T", lastTransaction(c.out));
        replaceAll(bytes, "%O", lastFromPath(c.out));
      };
      // The relay sends whenever it likes once we have spoken.
      run_limits limits;
      limits.server_talks_freely = true;
      run_records(
          clock, fake, s, limits,
          [&] {
            const int32_t st = session->state();
            if (!started && st == State::Ready) {
              started = true;
              kivo::array<kivo::string> peer;
              peer.push_back(kivo::string("msrp://192.0.2.7:2855/peer;tcp"));
              if (opt & 1) session->connect(peer);
              else session->listen(peer);
              settle();
            }
            if ((opt & 2) && !sent && (st == State::Established || st == State::Listening)) {
              sent = true;
              Msrp::Core::Chunk chunk;
              chunk.messageId = "m1";
              chunk.contentType.parse("text/plain");
              chunk.body = "hello";
              chunk.total = 5;
              session->send(chunk);
              settle();
            }
            while (session->nextChunk()) {
            }
            while (session->nextResult()) {
            }
            return false;
          },
          rewrite);
      if (session->state() < State::Initializing || session->state() > State::Error) std::abort();
      session.reset();
      settle();
    }
    agent.maintain();
    settle();
  });
  return 0;
}
