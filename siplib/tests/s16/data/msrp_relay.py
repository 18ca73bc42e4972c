#!/usr/bin/env python3
"""A small MSRP relay for the tests: AUTH with HTTP digest (RFC 4976), an
AUTH meant for a relay further on passed to it, forwarding of requests to
the connection whose session authenticated, and of responses back by
transaction id; a control port through which a test
injects raw bytes into a session's connection or drops it.

usage: msrp_relay.py PORT CONTROL_PORT LOG USER PASSWORD EXPIRES [CERT KEY]
  EXPIRES: "none" for no Expires header.
Control lines: "RAW <session id> <hex>" ({SID} and {RELAY} in the bytes are
replaced by the session's URI and the relay's URI), "DROP <session id>",
"FRAMES" (answers the number of frames received so far), "SINK <session
id>" (requests to that session are dropped unanswered), "USEPATH <id>"
(the relay's URI, and so the Use-Path of later AUTH answers, takes that
session id), "HOLD" (answers to SENDs with a body are held back from now
on, in the order they come), "RELEASE <n>" (the n-th held answer goes on,
counted from 1), "HELD" (answers the number of answers held so far),
"SENDS" (answers the number of SENDs with a body received so far).
"""
import asyncio
import hashlib
import os
import re
import ssl
import sys

port, control_port, log_path, user, password, expires = sys.argv[1:7]
cert = sys.argv[7] if len(sys.argv) > 7 else None
key = sys.argv[8] if len(sys.argv) > 8 else None
scheme = "msrps" if cert else "msrp"
relay_uri = f"{scheme}://127.0.0.1:{port}/relay01;tcp"
realm = "relay.test"
sessions = {}      # session id -> (writer, own uri)
transactions = {}  # transaction id -> (writer, to-path for the answer, passed-on AUTH, SEND with a body)
upstream = {}      # next relay's URI -> writer of our connection to it
frames = 0
sends = 0          # SENDs with a body
holding = False
held = []          # (writer, bytes) of answers held back, in order
log = open(log_path, "ab", buffering=0)


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def session_id(uri):
    m = re.match(r"msrps?://[^/]*/([^;]*);", uri)
    return m.group(1) if m else ""


def digest_ok(auth, uri):
    fields = dict(re.findall(r'(\w+)="?([^",]*)"?', auth[len("Digest "):]))
    if fields.get("username") != user or fields.get("realm") != realm:
        return False
    ha1 = md5(f"{user}:{realm}:{password}")
    ha2 = md5(f"AUTH:{uri}")
    expected = md5(f"{ha1}:{fields.get('nonce')}:{fields.get('nc')}:{fields.get('cnonce')}:{fields.get('qop')}:{ha2}")
    return fields.get("response") == expected


def parse(frame):
    head, _, _ = frame.partition(b"\r\n\r\n") if b"\r\n\r\n" in frame else (frame, b"", b"")
    lines = frame.split(b"\r\n")
    start = lines[0].decode(errors="replace").split(" ", 3)
    headers = {}
    for line in lines[1:]:
        if not line or line.startswith(b"-------"):
            break
        name, _, value = line.decode(errors="replace").partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return start, headers


def build(start, headers, rest=b""):
    out = start.encode() + b"\r\n"
    for name, value in headers:
        out += f"{name}: {value}\r\n".encode()
    return out + rest


async def handle(reader, writer):
    global frames
    buf = b""
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            buf += data
            while True:
                m = re.match(rb"MSRP (\S+) ", buf)
                if not m:
                    break
                tid = m.group(1)
                end = buf.find(b"\r\n-------" + tid)
                while end >= 0 and buf[end + 9 + len(tid):end + 10 + len(tid)] not in (b"$", b"+", b"#"):
                    end = buf.find(b"\r\n-------" + tid, end + 1)
                if end < 0:
                    break
                stop = buf.find(b"\r\n", end + 9)
                if stop < 0:
                    break
                frame, buf = buf[:stop + 2], buf[stop + 2:]
                frames += 1
                log.write(frame + b"=====\n")
                await on_frame(frame, writer)
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        for sid in [s for s, (w, _) in sessions.items() if w is writer]:
            del sessions[sid]
        writer.close()


async def on_frame(frame, writer):
    start, headers = parse(frame)
    tid = start[1]
    to_path = headers.get("to-path", "").split()
    from_path = headers.get("from-path", "").split()
    if len(start) >= 3 and start[2] == "AUTH" and len(to_path) > 1:
        # For the next relay: passed on over a connection of our own, its
        # answer comes back through the transactions.
        m = re.match(r"msrps?://([^:/;]+):(\d+)", to_path[1])
        if not m:
            return
        if to_path[1] not in upstream:
            up_reader, up_writer = await asyncio.open_connection(m.group(1), int(m.group(2)))
            upstream[to_path[1]] = up_writer
            asyncio.ensure_future(handle(up_reader, up_writer))
        transactions[tid] = (writer, from_path[-1], True, False)
        lines = frame.split(b"\r\n")
        out = []
        for line in lines:
            if line.lower().startswith(b"to-path:"):
                line = b"To-Path: " + " ".join(to_path[1:]).encode()
            elif line.lower().startswith(b"from-path:"):
                line = b"From-Path: " + " ".join([relay_uri] + from_path).encode()
            out.append(line)
        upstream[to_path[1]].write(b"\r\n".join(out))
        await upstream[to_path[1]].drain()
        return
    if len(start) >= 3 and start[2] == "AUTH":
        answer = [("To-Path", from_path[0] if from_path else ""), ("From-Path", relay_uri)]
        auth = headers.get("authorization")
        if not auth:
            answer.append(("WWW-Authenticate",
                           f'Digest realm="{realm}", nonce="{os.urandom(8).hex()}", qop="auth"'))
            writer.write(build(f"MSRP {tid} 401 Unauthorized", answer, f"-------{tid}$\r\n".encode()))
        elif digest_ok(auth, to_path[-1]):
            sessions[session_id(from_path[0])] = (writer, from_path[0])
            answer.append(("Use-Path", relay_uri))
            if expires != "none":
                answer.append(("Expires", expires))
            writer.write(build(f"MSRP {tid} 200 OK", answer, f"-------{tid}$\r\n".encode()))
        else:
            writer.write(build(f"MSRP {tid} 403 Not Allowed", answer, f"-------{tid}$\r\n".encode()))
        await writer.drain()
        return
    if len(start) >= 3 and not start[2].isdigit():
        target = sessions.get(session_id(to_path[-1])) if to_path else None
        if not target:
            if start[2] == "SEND":
                answer = [("To-Path", from_path[0]), ("From-Path", relay_uri)]
                writer.write(build(f"MSRP {tid} 481 Session Does Not Exist", answer, f"-------{tid}$\r\n".encode()))
            return
        if target[0] is None:
            return  # a sink: nothing is forwarded, nothing answered
        with_body = start[2] == "SEND" and b"\r\n\r\n" in frame
        if with_body:
            global sends
            sends += 1
        transactions[tid] = (writer, from_path[-1], False, with_body)
        # Rewrite the paths: the relay adds itself to the From-Path.
        lines = frame.split(b"\r\n")
        out = []
        for line in lines:
            if line.lower().startswith(b"to-path:"):
                line = b"To-Path: " + to_path[-1].encode()
            elif line.lower().startswith(b"from-path:"):
                line = b"From-Path: " + " ".join([relay_uri] + from_path).encode()
            out.append(line)
        target[0].write(b"\r\n".join(out))
        await target[0].drain()
        return
    back = transactions.pop(tid, None)
    if back:
        lines = frame.split(b"\r\n")
        out = []
        for line in lines:
            if line.lower().startswith(b"to-path:"):
                line = b"To-Path: " + back[1].encode()
            elif line.lower().startswith(b"from-path:"):
                line = b"From-Path: " + relay_uri.encode()
            elif back[2] and line.lower().startswith(b"use-path:"):
                # The path through us: our URI goes first.
                line = b"Use-Path: " + relay_uri.encode() + b" " + line.split(b":", 1)[1].strip()
            out.append(line)
        if holding and back[3]:
            held.append((back[0], b"\r\n".join(out)))
            return
        back[0].write(b"\r\n".join(out))
        await back[0].drain()


async def control(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        parts = line.decode().split()
        if not parts:
            continue
        if parts[0] == "FRAMES":
            writer.write(f"{frames}\n".encode())
        elif parts[0] == "SENDS":
            writer.write(f"{sends}\n".encode())
        elif parts[0] == "HELD":
            writer.write(f"{len(held)}\n".encode())
        elif parts[0] == "HOLD":
            global holding
            holding = True
            writer.write(b"OK\n")
        elif parts[0] == "RELEASE":
            n = int(parts[1])
            if 0 < n <= len(held):
                held[n - 1][0].write(held[n - 1][1])
                await held[n - 1][0].drain()
                writer.write(b"OK\n")
            else:
                writer.write(b"NONE\n")
        elif parts[0] == "SINK":
            sessions[parts[1]] = (None, "")
            writer.write(b"OK\n")
        elif parts[0] == "USEPATH":
            global relay_uri
            relay_uri = f"{scheme}://127.0.0.1:{port}/{parts[1]};tcp"
            writer.write(b"OK\n")
        elif parts[0] in ("RAW", "DROP"):
            target = sessions.get(parts[1])
            if not target:
                writer.write(b"NOSESSION\n")
            elif parts[0] == "DROP":
                target[0].close()
                writer.write(b"OK\n")
            else:
                data = bytes.fromhex(parts[2]).replace(b"{SID}", target[1].encode())
                target[0].write(data.replace(b"{RELAY}", relay_uri.encode()))
                await target[0].drain()
                writer.write(b"OK\n")
        await writer.drain()


async def main():
    context = None
    if cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
    server = await asyncio.start_server(handle, "127.0.0.1", int(port), ssl=context)
    ctl = await asyncio.start_server(control, "127.0.0.1", int(control_port))
    async with server, ctl:
        await asyncio.gather(server.serve_forever(), ctl.serve_forever())


asyncio.run(main())
