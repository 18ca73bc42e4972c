#!/usr/bin/env python3
# A scripted push server for the push-connection client's tests, and the
# protocol's contract as the server speaks it. Every connection gets its
# behaviour from the SsoToken of its first Register request:
#   (none or other)  200 with a DeviceToken; answers Pings
#   "notify"         200, then a Ping request, an unknown request and two
#                    Notify requests with content
#   "202"            202 Accepted with a DeviceToken
#   "notoken"        200 without a DeviceToken
#   "refuse"         403 Forbidden
#   "silent"         never answers anything
#   "close"          200, then closes the connection
#   "abort"          200, then resets the connection (no TLS close_notify)
#   "badroot"        200, then a document whose root is unknown
#   "malformed"      200, then bytes that are not XML
#   "flood"          200, then 1025 Notify requests
#   "slow"           answers Register after 300 ms
# Each document received is logged as "<connection> <document>" to the log
# file; "<connection> closed" when the connection ends (connection 1 is
# usually the test's probe of the port).
# usage: corvel_server.py PORT LOG [CERT KEY]
import asyncio, re, socket, ssl, struct, sys

PORT, LOG = int(sys.argv[1]), sys.argv[2]
CERT = sys.argv[3] if len(sys.argv) > 4 else None
KEY = sys.argv[4] if len(sys.argv) > 4 else None
DOC = re.compile(rb'<([A-Za-z]+)((?:\s+[A-Za-z]+="[^"]*")*)\s*/>')
ATTR = re.compile(rb'([A-Za-z]+)="([^"]*)"')
counter = [0]


def log(line):
    with open(LOG, 'ab') as f:
        f.write(line + b'\n')


def notify(id_, ctype, content):
    return (b'<Request Method="Notify" Id="%s" ContentType="%s" ContentLength="%d"/>' %
            (id_, ctype, len(content))) + content


async def serve(reader, writer):
    counter[0] += 1
    conn = b'c%d' % counter[0]
    mode = None
    buf = b''
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            buf += data
            while True:
                m = DOC.match(buf)
                if not m:
                    break
                buf = buf[m.end():]
                log(conn + b' ' + m.group(0))
                root = m.group(1)
                attrs = dict(ATTR.findall(m.group(2)))
                if root != b'Request':
                    continue
                method, rid = attrs.get(b'Method'), attrs.get(b'Id', b'')
                if mode is None and method == b'Register':
                    mode = attrs.get(b'SsoToken', b'')
                if mode == b'silent':
                    continue
                if method == b'Ping':
                    writer.write(b'<Response Code="200" Phrase="OK" Id="%s"/>' % rid)
                elif method == b'Register':
                    token = attrs.get(b'SsoToken', b'')
                    if mode == b'slow':
                        await asyncio.sleep(0.3)
                    if mode == b'notoken':
                        writer.write(b'<Response Id="%s" Code="200" Phrase="OK"/>' % rid)
                    elif mode == b'refuse':
                        writer.write(b'<Response Id="%s" Code="403" Phrase="Forbidden"/>' % rid)
                    else:
                        code = b'202" Phrase="Accepted' if mode == b'202' else b'200" Phrase="OK'
                        writer.write(b'<Response DeviceToken="dev-%s" Code="%s" Id="%s"/>' % (token or b'anon', code, rid))
                    if mode == b'notify':
                        writer.write(b'<Request Method="Ping" Id="srvping1"/>')
                        writer.write(b'<Request Method="Subscribe" Id="srvfoo1"/>')
                        writer.write(notify(b'n1', b'application/json', b'{"call":"1"}'))
                        writer.write(notify(b'n2', b'text/plain; charset=utf-8', b'\x00second\xff'))
                    elif mode == b'close':
                        await writer.drain()
                        writer.close()
                        log(conn + b' closed')
                        return
                    elif mode == b'abort':
                        await writer.drain()
                        sock = writer.get_extra_info('socket')
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                        writer.transport.abort()
                        log(conn + b' aborted')
                        return
                    elif mode == b'badroot':
                        writer.write(b'<Bogus Id="x1"/>')
                        writer.write(b'<Request Method="Ping" Id="after"/>')
                    elif mode == b'flood':
                        for i in range(1025):
                            writer.write(notify(b'f%d' % i, b'text/plain', b'x'))
                    elif mode == b'malformed':
                        writer.write(b'<Request Method="Ping" Id=<<<>>>')
                else:
                    writer.write(b'<Response Code="501" Phrase="Not Implemented" Id="%s"/>' % rid)
                await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    log(conn + b' closed')
    writer.close()


async def main():
    ctx = None
    if CERT:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CERT, KEY)
    server = await asyncio.start_server(serve, '127.0.0.1', PORT, ssl=ctx)
    async with server:
        await server.serve_forever()

asyncio.run(main())
