#!/usr/bin/env python3
# A nameserver over real UDP sockets that misbehaves on purpose, for the DNS
# client's tests. The first label of the question picks what it sends:
#   wrongport   an answer (192.0.2.66) from another port first, then the
#               real one (192.0.2.1)
#   wrongq      an answer with the query's id to another question
#               (192.0.2.66), then the real one (192.0.2.2)
#   tiny        a 0-byte and a 1-byte datagram, then the real answer (192.0.2.3)
#   tc          an answer with the TC bit set and one address (192.0.2.4)
#   loop        an answer whose record owner is a compression pointer to itself
#   many        1000 address records (192.0.3.0 and up) in one 16 kB datagram
#   (other)     one address, 192.0.2.9
# Every query is logged as "<first label> <type>" to the log file. Once its
# socket is bound the server writes its port to the ready file (written
# whole, then renamed), so the test waits for that instead of a fixed time.
# usage: dns_udp_server.py READY_FILE LOG_FILE
import os, socket, struct, sys

READY, LOG = sys.argv[1], sys.argv[2]


def question(query):
    p, labels = 12, []
    while query[p]:
        labels.append(query[p + 1:p + 1 + query[p]].decode('latin-1'))
        p += 1 + query[p]
    return labels, p + 5  # the end of the question


def a_record(owner, address):
    return owner + struct.pack('>HHIH', 1, 1, 60, 4) + socket.inet_aton(address)


def answer(query, records, flags=0x8180, question_bytes=None):
    labels, end = question(query)
    q = question_bytes if question_bytes is not None else query[12:end]
    header = query[:2] + struct.pack('>HHHHH', flags, 1, len(records), 0, 0)
    return header + q + b''.join(records)


def encode(name):
    return b''.join(bytes([len(l)]) + l.encode() for l in name.split('.')) + b'\0'


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('127.0.0.1', 0))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(('127.0.0.1', 0))
    with open(READY + '.part', 'w') as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(READY + '.part', READY)
    pointer = b'\xc0\x0c'  # the name in the question
    while True:
        query, peer = sock.recvfrom(4096)
        if len(query) < 17:
            continue
        labels, end = question(query)
        qtype = struct.unpack('>H', query[end - 4:end - 2])[0]
        mode = labels[0] if labels else ''
        with open(LOG, 'a') as f:
            f.write('%s %d\n' % (mode, qtype))
        if mode == 'wrongport':
            other.sendto(answer(query, [a_record(pointer, '192.0.2.66')]), peer)
            sock.sendto(answer(query, [a_record(pointer, '192.0.2.1')]), peer)
        elif mode == 'wrongq':
            forged = encode('other.test') + query[end - 4:end]
            sock.sendto(answer(query, [a_record(pointer, '192.0.2.66')], question_bytes=forged), peer)
            sock.sendto(answer(query, [a_record(pointer, '192.0.2.2')]), peer)
        elif mode == 'tiny':
            sock.sendto(b'', peer)
            sock.sendto(query[:1], peer)
            sock.sendto(answer(query, [a_record(pointer, '192.0.2.3')]), peer)
        elif mode == 'tc':
            sock.sendto(answer(query, [a_record(pointer, '192.0.2.4')], flags=0x8380), peer)
        elif mode == 'loop':
            # The record's owner sits right after the question and points at itself.
            at = end
            sock.sendto(answer(query, [a_record(struct.pack('>H', 0xC000 | at), '192.0.2.5')]), peer)
        elif mode == 'many':
            records = [a_record(pointer, '192.0.%d.%d' % (3 + i // 256, i % 256)) for i in range(1000)]
            sock.sendto(answer(query, records), peer)
        else:
            sock.sendto(answer(query, [a_record(pointer, '192.0.2.9')]), peer)


main()
