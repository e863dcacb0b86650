// The few calls a connected socket of the headless listener needs, per OS.
#pragma once

#include <httplib.h>

#include <string>

namespace orv::shell::sockio {

// Waits until `s` can be read (or written); >0 ready, 0 timed out, <0 failed.
int Wait(socket_t s, bool write, int timeout_ms);
// One recv / send; the count, 0 at the peer's end, <0 on an error.
ssize_t Recv(socket_t s, char* data, size_t n);
ssize_t Send(socket_t s, const char* data, size_t n);
// Copies what has already arrived, at most `n` bytes, without taking it from the
// socket and without waiting; the count, 0 when nothing is there.
size_t Peek(socket_t s, char* data, size_t n);
// Ends both directions: a thread blocked on `s` wakes up. Safe from another thread
// while the owner still holds `s` open.
void Shutdown(socket_t s);
void Close(socket_t s);
// Sets a listening socket's backlog again (POSIX takes the new one).
void Relisten(socket_t s, int backlog);
// The peer's (or, with !peer, our own) address and port.
void Address(socket_t s, bool peer, std::string& ip, int& port);

}  // namespace orv::shell::sockio
