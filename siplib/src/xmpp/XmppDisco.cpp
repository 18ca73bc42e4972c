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
  // The children are in the query's namespace: unprefixed they would fall
  // into the stream's default namespace and peers would not see them.
  tree& identity = query.add("disco:identity");
  identity.attributes.set("category", string_ref("client"));
  identity.attributes.set("type", string_ref("phone"));
  identity.attributes.set("name", string_ref("Vantrel"));
  query.add("disco:feature").attributes.set("var", string_ref(InfoNamespace));
  query.add("disco:feature").attributes.set("var", string_ref("urn:xmpp:receipts"));
  shared_->sendStanza(reply);
  return true;
}

}  // namespace Xmpp
