// fuzz-label: s16
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Random sequences of SIP-call, incoming-call and media-session events
// driven into phone-engine calls: each input byte picks one event (a new
// outgoing call, an incoming INVITE, a response to one of our requests, a
// CANCEL, an engine answer or early session, a media step or failure, a network change, a
// deleted call, time passing). After every event every call must be in one
// of its listed states, and a call in a final state must hold no media.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "siphone_fuzz_media.h"

namespace {

using siphone_fuzz::Factory;
using siphone_fuzz::kSdp;
using Basic = Siphone::Private::BasicCall;

const char* const kResponses[][2] = {{"180", "Ringing"}, {"183", "Session Progress"}, {"200", "OK"},
                                     {"486", "Busy Here"}, {"404", "Not Found"},       {"491", "Request Pending"},
                                     {"401", "Unauthorized"}, {"380", "Alternative Service"}};

std::string header(const kivo::xml::tree& request, const char* name) { return sip_ua_fuzz::header_text(request, name); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  siphone_fuzz::Account account(false);
  sip_channel_test::fake_dispatcher* loop = account.loop;
  auto& transport = account.transport;
  auto& agent = account.agent;
  Factory* factory = account.factory;
  {
    loop->run();
    std::vector<kivo::auto_ptr<Siphone::Call<Siphone::Sip>>> calls;
    int invites = 0;
    auto deliver = [&](const std::string& text, kivo::string_ref root) { account.deliver(text, root, "192.0.2.20"); };
    for (size_t i = 0; i < size; ++i) {
      const uint8_t op = data[i] & 15, arg = data[i] >> 4;
      switch (op) {
        case 0:
          calls.push_back(agent->newCall(agent->parseAddress("sip:bob@example.com"), 0, 1, kivo::array<kivo::xml::tree>()));
          break;
        case 1:
        case 2: {
          ++invites;
          const std::string body = op == 1 ? kSdp : "";
          deliver("INVITE sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKf" +
                      std::to_string(invites) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=t" +
                      std::to_string(invites) + "\r\nTo: <sip:alice@example.com>\r\nCall-ID: c" +
                      std::to_string(invites) + "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.20>\r\n" +
                      (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                  "Request");
          loop->run();
          while (auto c = agent->nextIncomingCall()) calls.push_back(std::move(c));
          break;
        }
        case 3:
        case 4: {
          // A response to one of our requests (the newest ones first).
          std::vector<const kivo::xml::tree*> requests;
          for (auto& m : transport->sent)
            if (m->name == kivo::string_ref("Request")) requests.push_back(m.get());
          if (requests.empty()) break;
          const kivo::xml::tree& r = *requests[requests.size() - 1 - (arg % requests.size())];
          const char* const* pick = kResponses[(arg + op) % 8];
          const bool sdp = (pick[0][0] == '2' || pick[0][1] == '8') && op == 3;
          std::string to = header(r, "To");
          if (to.find(";tag=") == std::string::npos) to.insert(to.size() - 2, ";tag=peer");
          deliver(std::string("SIP/2.0 ") + pick[0] + " " + pick[1] + "\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=" +
                      std::string(r["Headers"]["Via-List"]["Via"]["Params"].attributes["branch"].value.view()) +
                      "\r\n" + header(r, "Call-ID") + header(r, "CSeq") + header(r, "From") + to +
                      "Contact: <sip:bob@192.0.2.10>\r\n" + (sdp ? "Content-Type: application/sdp\r\n" : "") +
                      "Content-Length: " + std::to_string(sdp ? std::string(kSdp).size() : 0) + "\r\n\r\n" +
                      (sdp ? kSdp : ""),
                  "Response");
          break;
        }
        case 5:
          if (invites)
            deliver("CANCEL sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKf" +
                        std::to_string(invites) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=t" +
                        std::to_string(invites) + "\r\nTo: <sip:alice@example.com>\r\nCall-ID: c" +
                        std::to_string(invites) + "\r\nCSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n",
                    "Request");
          break;
        case 6:
        case 7:
          if (!calls.empty()) {
            Siphone::Call<Siphone::Sip>& c = *calls[arg % calls.size()];
            switch ((arg + op) % 5) {
              case 0: c.acceptIncoming(arg & 1, 1, kivo::array<kivo::xml::tree>()); break;
              case 1: c.rejectBusy(Sip::Warning(), kivo::array<kivo::xml::tree>()); break;
              case 2: c.redirectIncoming(*agent->parseAddress("sip:carol@example.com")); break;
              case 3: c.startEarlySession(0, 1); break;
              default: c.rejectNotAcceptable(Sip::Warning()); break;
            }
          }
          break;
        case 8:
        case 9:
          if (!factory->all.empty()) factory->all[arg % factory->all.size()]->step(uint8_t(arg + op));
          break;
        case 10:
          if (!calls.empty()) calls[arg % calls.size()]->networkParametersChanged();
          break;
        case 11:
          if (!calls.empty()) calls.erase(calls.begin() + long(arg % calls.size()));
          break;
        case 12:
          if (!calls.empty()) calls[arg % calls.size()]->terminate(Basic::TerminateReason(arg));
          break;
        default:
          loop->run_for(int64_t(arg) * 300);
          break;
      }
      loop->run();
      for (auto& c : calls) {
        if (c->state() < Basic::IncomingActive || c->state() > Basic::Error) abort();
        // A call in a final state holds no media any more.
        if (Basic::isFinal(c->state()) && c->session()) abort();
      }
    }
    calls.clear();
    agent.reset();
    loop->run();
  }
  return 0;
}
