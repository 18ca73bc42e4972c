# Accepts one connection on the given port, sends a stream header, the
# given number of small message stanzas in one burst and keeps the
# connection open until the client closes it.
import asyncio
import sys

port = int(sys.argv[1])
count = int(sys.argv[2])


async def serve(reader, writer):
    out = ["<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"]
    for i in range(count):
        out.append("<message id='m%d'><body>%d</body></message>" % (i, i))
    writer.write("".join(out).encode())
    await writer.drain()
    await reader.read()
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
