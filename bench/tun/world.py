#!/usr/bin/env python3
"""The tun bench's far side, run inside its "world" namespace (no route out).

On every address given: port 80 answers each HTTP request with a two-byte page
and closes; port 7 echoes TCP and UDP. Prints "world ready" once all listen.

  world.py 192.0.2.1 2001:db8::1
"""
import asyncio
import resource
import socket
import sys

PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
# A thousand flows arrive at once; the kernel's default queues would drop some.
BACKLOG = 4096
UDP_BUFFER = 8 << 20
SO_RCVBUFFORCE = 33  # Linux; as root it passes net.core.rmem_max


async def http(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        writer.write(PAGE)
        await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        pass
    writer.close()


async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()


class UdpEcho(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        self.transport.sendto(data, peer)


async def main(addresses):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    loop = asyncio.get_running_loop()
    for address in addresses:
        await asyncio.start_server(http, address, 80, backlog=BACKLOG)
        await asyncio.start_server(echo, address, 7, backlog=BACKLOG)
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        udp = socket.socket(family, socket.SOCK_DGRAM)
        udp.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, UDP_BUFFER)
        udp.bind((address, 7))
        await loop.create_datagram_endpoint(UdpEcho, sock=udp)
    print("world ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1:]))
