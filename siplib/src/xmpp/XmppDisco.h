#pragma once
// Xmpp::Disco: answers service-discovery information requests about this
// client (identity and features); other requests are left to the other
// services.
#include "XmppShared.h"

namespace Xmpp {

class Disco final : public Service {
 public:
  static constexpr const char* InfoNamespace = "http://jabber.org/protocol/disco#info";
  explicit Disco(Shared& shared) : shared_(&shared) {}
  bool doHandleIq(const kivo::xml::tree& iq) override;
  void doReset() override {}

 private:
  Shared* shared_;
};

}  // namespace Xmpp
