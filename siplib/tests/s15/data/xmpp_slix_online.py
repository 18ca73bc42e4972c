# Logs in as the given account (TLS without certificate checks: loopback
# only), loads the roster and prints the milliseconds from connecting to
# the roster in hand, then logs out.
import asyncio
import ssl
import sys
import time

import slixmpp

jid, password, port = sys.argv[1], sys.argv[2], int(sys.argv[3])


class Online(slixmpp.ClientXMPP):
    def __init__(self):
        super().__init__(jid, password)
        self.ssl_context.check_hostname = False
        self.ssl_context.verify_mode = ssl.CERT_NONE
        self.add_event_handler("session_start", self.start)
        self.started = 0.0

    async def start(self, event):
        await self.get_roster()
        print("online_ms %.3f" % ((time.monotonic() - self.started) * 1000.0), flush=True)
        self.disconnect()


client = Online()
client.started = time.monotonic()
client.connect(("127.0.0.1", port))
asyncio.get_event_loop().run_until_complete(client.disconnected)
