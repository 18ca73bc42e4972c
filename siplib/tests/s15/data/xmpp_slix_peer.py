# The second account of the prosody tests, a client of another make: it
# logs in (TLS without certificate checks: loopback only), shows "dnd",
# subscribes to the first account, acknowledges receipts (XEP-0184, logged) and, on a
# message "disco", asks the sender's full address for disco#info and
# disco#items. Everything it sees goes to the log file, one line each.
import asyncio
import ssl
import sys

import slixmpp
from slixmpp.exceptions import IqError

jid, password, port, peer, log_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]


def log(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


class Peer(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(jid, password)
        self.register_plugin("xep_0030")
        self.register_plugin("xep_0115")
        self.register_plugin("xep_0184")
        self.plugin["xep_0184"].auto_ack = False
        self.plugin["xep_0184"].auto_request = False
        self.ssl_context.check_hostname = False
        self.ssl_context.verify_mode = ssl.CERT_NONE
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("message", self.message)
        self.add_event_handler("presence_subscribed", lambda p: log("subscribed " + p["from"].bare))
        self.add_event_handler("presence_unsubscribe", lambda p: log("unsubscribe " + p["from"].bare))

    async def start(self, event):
        await self.get_roster()
        self.send_presence(pshow="dnd", pstatus="busy here")
        self.send_presence(pto=peer, ptype="subscribe")
        log("started")

    async def message(self, msg):
        log("message " + msg["from"].full + " " + msg["body"])
        if msg["request_receipt"]:
            self.plugin["xep_0184"].ack(msg)
            log("receipt " + msg["id"])
        if msg["body"] != "disco":
            return
        try:
            info = await self.plugin["xep_0030"].get_info(jid=msg["from"].full, node="http://example/caps#1")
            q = info["disco_info"]
            for category, kind, lang, name in q["identities"]:
                log("identity %s/%s/%s node=%s" % (category, kind, name, q["node"] or "-"))
            log("features " + " ".join(sorted(q["features"])))
        except IqError as e:
            log("info error " + e.iq["error"]["condition"])
        try:
            await self.plugin["xep_0030"].get_items(jid=msg["from"].full)
            log("items result")
        except IqError as e:
            log("items error " + e.iq["error"]["condition"])


p = Peer()
p.connect(("127.0.0.1", port))
asyncio.get_event_loop().run_until_complete(p.disconnected)
