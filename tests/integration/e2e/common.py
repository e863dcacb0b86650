"""What the check's files share: its failure, command runs, first lines."""
import os
import subprocess
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


class Failure(Exception):
    pass


def run(argv, check=True, timeout=120):
    """A command's standard output; Failure when it fails and `check`."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                              encoding="utf-8", errors="replace")
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Failure(f"{argv[0]}: {e}") from e
    if check and done.returncode != 0:
        raise Failure(f"{' '.join(argv)}: exit {done.returncode}\n{done.stdout}{done.stderr}")
    return done.stdout


def first_line(process, seconds):
    """The first line `process` writes on its piped output, or "" when it ends
    or says nothing within `seconds`."""
    got = []
    reader = threading.Thread(target=lambda: got.append(process.stdout.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    return got[0].strip() if got else ""
