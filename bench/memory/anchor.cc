// The anchor of the idle memory benchmark: a program that loads the same
// shared libraries as tessaro (the link keeps every one of them) and does
// nothing else until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::puts("anchor ready");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
