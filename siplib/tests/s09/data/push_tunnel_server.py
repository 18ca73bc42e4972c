#!/usr/bin/env python3
"""The push-registration server's side of the tunnel, as the transport's
tests need it: frames of a first line, header lines and a Content-Length
body, the want-incoming-call exchange with an HTTP digest challenge (MD5,
qop auth) checked with hashlib, and scripted misbehaviour.

usage: push_tunnel_server.py PORT DIR SCENARIO [CERT KEY]

Every frame read is logged to DIR/log as one line:
  FRAME <type> headers=<names in order> requestid=<id> auth=<none|ok|bad> body=<hex>
and every connection's end as "CLOSED <n>", n counting its frames and the
bytes of an unfinished one.
Bodies to send are read from DIR/<name>.xml when the scenario names them.
Scenarios:
  auth       challenge the first WANT-INCOMING-CALL; on an authorised one send
             request.xml in one frame, then again split into single bytes
  options    answer the first WANT-INCOMING-CALL with request.xml (no digest)
  refuse     NO-INCOMING-CALL with the reason "busy elsewhere"
  lost       TUNNEL-LOST
  silent     never answer
  oversize   a frame of 1048577 body bytes
  badlength  a frame whose Content-Length is "12a"
  unknown    a frame of an unknown type
  stale      challenge twice with the same nonce
"""
import asyncio
import hashlib
import os
import ssl
import sys

USER, PASSWORD, REALM = "alice", "secret", "push.example"
NONCE = "5f1a9c0b7e2d4f60"

port, directory, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3]
log_path = os.path.join(directory, "log")


def log(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


def frame(first, headers=(), body=b""):
    out = first.encode() + b"\r\n"
    for name, value in headers:
        out += f"{name}: {value}\r\n".encode()
    out += f"Content-Length: {len(body)}\r\n\r\n".encode() + body
    return out


def digest_params(value):
    scheme, _, rest = value.partition(" ")
    params = {}
    for part in rest.split(","):
        name, _, v = part.strip().partition("=")
        params[name] = v.strip('"')
    return scheme, params


def check_auth(value, selector):
    if value is None:
        return "none"
    scheme, p = digest_params(value)
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
    ha2 = md5(f"WANT-INCOMING-CALL:{selector}")
    want = md5(f"{ha1}:{p.get('nonce')}:{p.get('nc')}:{p.get('cnonce')}:{p.get('qop')}:{ha2}")
    ok = (scheme == "Digest" and p.get("username") == USER and p.get("realm") == REALM
          and p.get("uri") == selector and p.get("response") == want)
    return "ok" if ok else "bad"


def body_file(name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


async def read_frame(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head[:-4].decode().split("\r\n")
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:]]
    length = int(dict(headers).get("Content-Length", "0"))
    body = await reader.readexactly(length) if length else b""
    return lines[0], headers, body


async def session(reader, writer):
    challenged = 0
    received = 0
    try:
        while True:
            first, headers, body = await read_frame(reader)
            received += 1
            h = dict(headers)
            auth = check_auth(h.get("Authorization"), h.get("Selector", ""))
            log(f"FRAME {first} headers={','.join(n for n, _ in headers)} requestid={h.get('RequestId', '')} "
                f"auth={auth} body={body.hex()}")
            if first != "WANT-INCOMING-CALL":
                continue
            rid = h.get("RequestId", "")
            challenge = f'Digest realm="{REALM}", nonce="{NONCE}", qop="auth", algorithm=MD5'
            if scenario in ("auth", "stale"):
                if auth == "none" or scenario == "stale":
                    challenged += 1
                    writer.write(frame("WANT-INCOMING-CALL-UNAUTHORIZED",
                                       [("RequestId", rid), ("Authenticate", challenge)]))
                elif auth == "ok":
                    data = frame("SIP-MESSAGE", [("Version", "2.0")], body_file("request.xml"))
                    writer.write(data)
                    await writer.drain()
                    for i in range(len(data)):
                        writer.write(data[i:i + 1])
                        await writer.drain()
                        await asyncio.sleep(0)
            elif scenario == "options":
                writer.write(frame("SIP-MESSAGE", [("Version", "2.0")], body_file("request.xml")))
            elif scenario == "refuse":
                writer.write(frame("NO-INCOMING-CALL", [], b"busy elsewhere"))
            elif scenario == "lost":
                writer.write(frame("TUNNEL-LOST"))
            elif scenario == "oversize":
                writer.write(frame("SIP-MESSAGE", [], b"x" * 1048577))
            elif scenario == "badlength":
                writer.write(b"SIP-MESSAGE\r\nContent-Length: 12a\r\n\r\n")
            elif scenario == "unknown":
                writer.write(frame("HELLO"))
            await writer.drain()
    except asyncio.IncompleteReadError as e:
        received += len(e.partial)
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        # Port probes read nothing: "CLOSED 0" tells them apart.
        log(f"CLOSED {received}")
        writer.close()


async def main():
    context = None
    if len(sys.argv) > 5:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
    server = await asyncio.start_server(session, "127.0.0.1", port, ssl=context)
    async with server:
        await server.serve_forever()


asyncio.run(main())
