// Acting as an unprivileged stranger: a child process that drops to `nobody`.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "unit/ipc/raw_socket.h"

namespace orv::test {

// Forks a child that drops to nobody (with the given supplementary groups),
// connects to `path`, writes `request` and reads. Its exit status: 0 when an
// answer came, 3 when it was closed without one, 10 or more on set-up failure,
// -1 when it had to be killed after 20 s without either.
inline int connectAsNobody(const std::string& path, const std::vector<gid_t>& groups,
                           const std::string& request = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a server that neither answers nor closes fails the test, not hangs it
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      ::_exit(10);
    }
    int fd = connectUnix(path);
    if (fd < 0) ::_exit(11);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char c;
    ssize_t n = ::read(fd, &c, 1);
    ::_exit(n == 1 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orv::test
