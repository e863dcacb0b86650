// The programs the heal tests run in their namespaces: an app that downloads
// through the tunnel and reconnects at once, a leak sink counting what leaves
// outside the tunnel, and a sender that keeps offering it datagrams.
#pragma once

namespace orv::test {

// The app: downloads a large file slowly from argv[1] port 80, and when its
// connection ends or is reset connects again at once, as browsers and
// downloaders do. Prints "first N T" at connection N's first byte (T is
// CLOCK_MONOTONIC in seconds, as std::chrono::steady_clock reads it),
// "flowing N" once it has carried a megabyte, and "ended N T" or "reset N T …"
// when it is over.
inline constexpr char kDownloader[] = R"(import socket, sys, time
n = 0
while True:
    n += 1
    try:
        s = socket.create_connection((sys.argv[1], 80), timeout=30)
        # The host as the address: a sniffing tunnel takes the name as the destination.
        s.sendall(b"GET /bytes/1073741824 HTTP/1.1\r\nHost: %s\r\n\r\n" % sys.argv[1].encode())
        got, told = 0, False
        while True:
            d = s.recv(65536)
            if not d:
                break
            if got == 0:
                print("first", n, time.monotonic(), flush=True)
            got += len(d)
            if not told and got > 1000000:
                print("flowing", n, flush=True)
                told = True
            time.sleep(0.002)
        print("ended", n, time.monotonic(), flush=True)
    except OSError as e:
        print("reset", n, time.monotonic(), e, flush=True)
    time.sleep(0.05)
)";

// The leak sink: counts every datagram that reaches port 9999 from one of the
// addresses in argv[1:] (the client's own; what a node forwards comes from
// the world's).
inline constexpr char kLeakSink[] = R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 9999))
print("ready", flush=True)
while True:
    data, (host, port) = s.recvfrom(64)
    if host in sys.argv[1:]:
        print("leaked", host, data.decode(), flush=True)
)";

// Sends a datagram to port 9999 of each host in argv[2:] every 2 ms until the
// file argv[1] exists.
inline constexpr char kLeakSender[] = R"(import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
n = 0
print("sending", flush=True)
while not os.path.exists(sys.argv[1]):
    n += 1
    for host in sys.argv[2:]:
        try: s.sendto(b"%d" % n, (host, 9999))
        except OSError: pass
    time.sleep(0.002)
print("sent", n, flush=True)
)";

}  // namespace orv::test
