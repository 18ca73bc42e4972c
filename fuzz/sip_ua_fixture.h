#pragma once
// The account context that the SIP user-agent fuzz targets run: virtual
// time, a loop, a recording transport and a context for alice@example.com
// whose settings the target adjusts before the context is built. Kept in
// an anonymous namespace: every target of the one replay executable gets
// its own copy.
#include "Sip_Shared.h"
#include "sip_ua_support.h"

namespace {

class sip_ua_context {
 public:
  // `keep_sent`: the transport keeps what it is given, so that inputs can
  // answer it.
  template <class Adjust>
  sip_ua_context(bool keep_sent, Adjust adjust)
      : loop(new sip_channel_test::fake_dispatcher), route(loop) {
    loop->clock = &vt.time();
    transport = kivo::make_shared<sip_ua_fuzz::recording_transport>(route, keep_sent);
    kivo::auto_ptr<Sip::Settings> settings(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    adjust(*settings);
    shared = new Sip::Shared(nullptr, &registry,
                             kivo::shared_ptr<sip_ua_fuzz::layer::abstract_transport>(transport), std::move(settings),
                             "Fuzz");
    shared->addReference();
  }
  sip_ua_context(const sip_ua_context&) = delete;
  sip_ua_context& operator=(const sip_ua_context&) = delete;
  ~sip_ua_context() { shared->releaseReference(); }

  platform::scoped_virtual_time vt;
  sip_channel_test::fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::shared_ptr<sip_ua_fuzz::recording_transport> transport;
  sip_ua_fuzz::layer::peer_registry registry;
  Sip::Shared* shared = nullptr;
};

}  // namespace
