# A scripted XMPP server for one client connection on the given port. The
# mode picks the script; everything the client sends is appended to the log
# file. DIGEST-MD5 is checked for real with the given user and password.
# "flood:N" sends the header and N small message stanzas in one burst at
# once, without waiting for the client.
import asyncio
import base64
import hashlib
import re
import sys

port, mode, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
USER, PASSWORD, REALM, NONCE = "chris", "secret", "example.com", "NONCE123"
HEADER = ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
          "xmlns:stream='http://etherx.jabber.org/streams' id='s' from='example.com' version='1.0'>")
SASL = "urn:ietf:params:xml:ns:xmpp-sasl"


def features(*mechs):
    m = "".join("<mechanism>%s</mechanism>" % x for x in mechs)
    return "<stream:features><mechanisms xmlns='%s'>%s</mechanisms></stream:features>" % (SASL, m)


def digest(fields, a2_prefix):
    ha1 = hashlib.md5(hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).digest() +
                      (":%s:%s" % (NONCE, fields["cnonce"])).encode()).hexdigest()
    ha2 = hashlib.md5((a2_prefix + ":" + fields["digest-uri"]).encode()).hexdigest()
    return hashlib.md5(":".join([ha1, NONCE, fields["nc"], fields["cnonce"], fields["qop"], ha2]).encode()).hexdigest()


class Conn:
    def __init__(self, reader, writer):
        self.reader, self.writer, self.buf = reader, writer, ""

    def send(self, text):
        self.writer.write(text.encode())

    async def until(self, pattern):
        while True:
            m = re.search(pattern, self.buf, re.S)
            if m:
                self.buf = self.buf[m.end():]
                return m
            data = await self.reader.read(4096)
            if not data:
                raise EOFError()
            with open(log_path, "a") as f:
                f.write(data.decode())
            self.buf += data.decode()


async def serve(reader, writer):
    c = Conn(reader, writer)
    try:
        if mode.startswith("flood:"):
            c.send(HEADER + "".join("<message id='m%d'><body>%d</body></message>" % (i, i)
                                    for i in range(int(mode[6:]))))
            await c.until(r"(?!)")
        await c.until(r"<stream:stream[^>]*>")
        c.send(HEADER)
        if mode == "unexpected":
            c.send("<message/>")
        elif mode == "close":
            c.send("</stream:stream>")
        elif mode == "plain-only":
            c.send(features("PLAIN", "SCRAM-SHA-1"))
        elif mode in ("login", "failure", "bad-proof", "bind-error"):
            c.send(features("SCRAM-SHA-1", "DIGEST-MD5"))
            await c.until(r"<auth[^>]*DIGEST-MD5[^>]*/>|<auth[^>]*DIGEST-MD5[^>]*></auth>")
            ch = 'realm="%s",nonce="%s",qop="auth",charset=utf-8,algorithm=md5-sess' % (REALM, NONCE)
            c.send("<challenge xmlns='%s'>%s</challenge>" % (SASL, base64.b64encode(ch.encode()).decode()))
            m = await c.until(r"<response[^>]*>(.*?)</response>")
            text = base64.b64decode(m.group(1).strip()).decode()
            fields = dict((k, v.strip('"')) for k, v in re.findall(r'([a-z-]+)=("[^"]*"|[^,]*)', text))
            if mode == "failure" or fields.get("response") != digest(fields, "AUTHENTICATE"):
                c.send("<failure xmlns='%s'><not-authorized/></failure>" % SASL)
                await c.until(r"(?!)")
            proof = digest(fields, "") if mode != "bad-proof" else "0" * 32
            c.send("<challenge xmlns='%s'>%s</challenge>" % (SASL, base64.b64encode(("rspauth=" + proof).encode()).decode()))
            await c.until(r"<response[^>]*/>|<response[^>]*></response>|<abort")
            c.send("<success xmlns='%s'/>" % SASL)
            await c.until(r"<stream:stream[^>]*>")
            c.send(HEADER)
            c.send("<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                   "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>")
            m = await c.until(r"<iq[^>]*id=\"([^\"]*)\"[^>]*>.*?<resource>([^<]*)</resource>.*?</iq>")
            if mode == "bind-error":
                c.send("<iq type='error' id='%s'><error type='cancel'><conflict "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>" % m.group(1))
            else:
                c.send("<iq type='result' id='%s'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                       "<jid>chris@example.com/%s</jid></bind></iq>" % (m.group(1), m.group(2)))
                m = await c.until(r"<iq[^>]*id=\"([^\"]*)\"[^>]*>\s*<session")
                c.send("<iq type='result' id='%s' from='example.com'/>" % m.group(1))
        await c.until(r"(?!)")
    except EOFError:
        pass
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
