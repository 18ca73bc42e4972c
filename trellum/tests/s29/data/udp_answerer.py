# A UDP server on loopback for the request-client tests. Each datagram
# "id|payload" is answered with "id|ack:payload" from the same port, except:
# the first DROP datagrams are not answered; with "spoof" every answer is
# first sent from another port (which a connected client must ignore) with
# the payload "forged"; with "big" an answer of 3000 bytes goes first. Each
# datagram received is appended to LOG as one line.
import socket, sys

port, drop, mode, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', port))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
seen = 0
while True:
    data, peer = s.recvfrom(65535)
    with open(log, 'a') as f:
        f.write(data.decode('latin-1') + '\n')
    if b'|' not in data:
        continue
    seen += 1
    if seen <= drop:
        continue
    rid, _, payload = data.partition(b'|')
    if mode == 'spoof':
        other.sendto(rid + b'|forged', peer)
    if mode == 'big':
        s.sendto(rid + b'|' + b'x' * 3000, peer)
    s.sendto(rid + b'|ack:' + payload, peer)
