#include "e2e_net_support.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "msrp_kamailio_support.h"

namespace e2e_net {

Folder::Folder(const std::string& name)
    : path(std::filesystem::temp_directory_path() / ("e2e_net_" + name + "_" + std::to_string(getpid()))) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
  std::filesystem::create_directories(path);
}

Folder::~Folder() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

std::string Registrar::start(const std::string& extra) {
  if (!test_peers::tool_on_path("kamailio")) return "kamailio is not installed";
  const std::vector<std::string> modules = msrp_kamailio_test::proxyModules();
  const std::string missing = test_peers::kamailio_server::missing_module(modules);
  if (!missing.empty()) return "kamailio's " + missing + " is not installed";
  // A port found free may be taken before kamailio binds it: another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = test_peers::free_loopback_port();
    server = std::make_unique<test_peers::kamailio_server>(dir, port, modules,
                                                           msrp_kamailio_test::proxyConfig(port, extra));
    if (server->running()) return "";
  }
  return "!" + server->output();
}

void audioOnlyPcmu(Rtp::Settings& s) {
  for (auto& entry : s.PerNetworkType) {
    entry.Codecs.Audio.clear();
    entry.Codecs.Video.clear();
    Rtp::Settings::Codec c;
    c.Media = Rtp::Settings::MediaKind::Audio;
    c.PayloadNumber = "0";
    entry.Codecs.Audio.push_back(c);
  }
}

bool registered(Phones& p, Account& a) {
  a.agent->stack().registration()->doRegisterWithServer();
  return p.pump([&] { return a.agent->stack().registration()->doState() == ::Sip::IRegistration::Registered; }, 20000);
}

Established call(Phones& p, Account& from, Account& to, const std::string& target) {
  Established e;
  const int32_t queued = to.agent->queuedCallCount();
  e.caller = from.agent->newCall(from.agent->parseAddress(kivo::string_ref(target.c_str())), 0,
                                 Rtp::Session::Media::Audio, kivo::array<kivo::xml::tree>());
  if (!p.pump([&] { return to.agent->queuedCallCount() > queued || Basic::isFinal(e.caller->state()); }) ||
      to.agent->queuedCallCount() == queued)
    return e;
  e.callee = to.agent->nextIncomingCall();
  e.callee->acceptIncoming(0, Rtp::Session::Media::Audio, kivo::array<kivo::xml::tree>());
  p.pump([&] {
    return bothEstablished(e) || Basic::isFinal(e.caller->state()) || Basic::isFinal(e.callee->state());
  });
  return e;
}

bool bothEstablished(const Established& e) {
  return e.caller && e.callee && e.caller->state() == Basic::Established && e.callee->state() == Basic::Established;
}

bool talk(Phones& p, const Basic& a, const Basic& b, size_t packets) {
  CountingSink atA, atB;
  p.countAudio(a, atA);
  p.countAudio(b, atB);
  const bool ok = p.flows(a, atB, packets) && p.flows(b, atA, packets);
  // The sinks go with this frame: the streams must not keep them.
  for (const Basic* c : {&a, &b}) {
    Rtp::Session& s = Phones::rtp(*c);
    kivo::critical_section_lock lock(s.audio.ioLock);
    s.audio.ioSink = nullptr;
  }
  return ok;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace e2e_net
