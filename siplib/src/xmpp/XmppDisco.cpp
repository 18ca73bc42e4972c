#include "XmppDisco.h"

using kivo::string_ref;
using kivo::xml::tree;

namespace Xmpp {

bool Disco::doHandleIq(const tree& iq) {
  if (iq.attributes["type"].value != string_ref("get") || iq.child_count() == 0 ||
      iq.child(0).name != string_ref("disco:query"))
    return false;
  tree reply;
  makeResultReply(reply, iq, *shared_);
  // The request's "node" is not echoed: we answer for the client as a whole.
  tree& query = reply.add("disco:query");
  query.attributes.set("xmlns:disco", string_ref(InfoNamespace));
  tree& identity = query.add("identity");
  identity.attributes.set("category", string_ref("client"));
  identity.attributes.set("type", string_ref("phone"));
  identity.attributes.set("name", string_ref("Vantrel"));
  query.add("feature").attributes.set("var", string_ref(InfoNamespace));
  query.add("feature").attributes.set("var", string_ref("urn:xmpp:receipts"));
  shared_->sendStanza(reply);
  return true;
}

}  // namespace Xmpp
