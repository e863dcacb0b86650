"""The service's control channel as the app uses it: one request line in, one
response line out, then the service closes the connection. On Windows the
named pipe, on Linux the Unix socket."""
import json
import socket
import sys
import time


class ChannelError(Exception):
    pass


def _read_line(read):
    """Reads with `read` until a line ends or the other side closes."""
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = read(65536)
        if not chunk:
            break
        answer += chunk
    return answer


def _exchange_unix(path, line, timeout):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(line)
        return _read_line(s.recv)


def _exchange_pipe(path, line, timeout):
    # A pipe opened as a file: the write goes whole, the read ends when the
    # service closes its end (the C runtime reads a broken pipe as the end).
    with open(path, "r+b", buffering=0) as pipe:
        pipe.write(line)
        return _read_line(pipe.read)


def call(path, op, config="", timeout=60):
    """Sends one request; the decoded response, or ChannelError."""
    request = {"op": op}
    if config:
        request["config"] = config
    line = (json.dumps(request) + "\n").encode()
    exchange = _exchange_pipe if sys.platform == "win32" else _exchange_unix
    try:
        answer = exchange(path, line, timeout)
    except OSError as e:
        raise ChannelError(f"{op}: {e}") from e
    try:
        return json.loads(answer)
    except ValueError as e:
        raise ChannelError(f"{op}: not a response: {answer!r}") from e


def wait_answering(path, seconds):
    """The first "status" answer within `seconds`; ChannelError after."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return call(path, "status", timeout=5)
        except ChannelError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
