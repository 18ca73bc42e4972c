# A Jingle peer of another make for the prosody tests: it logs in with the
# resource "slix" (TLS without certificate checks: loopback only),
# acknowledges every Jingle request, and answers a session-initiate with
# "ringing" and, half a second later, a session-terminate "decline".
# Every Jingle action it receives goes to the log file, one line each.
import asyncio
import ssl
import sys

import slixmpp
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

jid, password, port, log_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
NS = "urn:xmpp:jingle:1"


def log(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


class Peer(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(jid, password)
        self.ssl_context.check_hostname = False
        self.ssl_context.verify_mode = ssl.CERT_NONE
        self.add_event_handler("session_start", self.start)
        self.register_handler(Callback("jingle", MatchXPath("{jabber:client}iq/{%s}jingle" % NS), self.jingle))

    async def start(self, event):
        self.send_presence()
        log("started")

    def jingle(self, iq):
        j = iq.xml.find("{%s}jingle" % NS)
        action, sid, peer = j.get("action"), j.get("sid"), iq["from"].full
        log("jingle %s %s %s" % (action, sid, peer))
        self.send_raw("<iq type='result' id='%s' to='%s'/>" % (iq["id"], peer))
        if action != "session-initiate":
            return
        self.send_raw("<iq type='set' id='ring1' to='%s'><jingle xmlns='%s' action='session-info' sid='%s'>"
                      "<ringing xmlns='urn:xmpp:jingle:apps:rtp:info:1'/></jingle></iq>" % (peer, NS, sid))
        self.loop.call_later(0.5, lambda: self.send_raw(
            "<iq type='set' id='term1' to='%s'><jingle xmlns='%s' action='session-terminate' sid='%s'>"
            "<reason><decline/></reason></jingle></iq>" % (peer, NS, sid)))


p = Peer()
p.connect(("127.0.0.1", port))
asyncio.get_event_loop().run_until_complete(p.disconnected)
