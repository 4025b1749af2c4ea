// Tries, in its own process, each thing the agent's unit forbids, and prints one line per try:
// "NAME allowed" or "NAME denied ERRNO-TEXT", then its own no_new_privs and seccomp lines.
// The device test runs it once plainly and once with the unit's sandboxing directives, and
// compares. Cross-built by tests/device/run for the booted arm64 system.
#define _GNU_SOURCE
#include <errno.h>
#include <linux/netlink.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef AF_ALG
#define AF_ALG 38
#endif

static void report(const char* name, int failed) {
  if (failed) {
    printf("%s denied %s\n", name, strerror(errno));
  } else {
    printf("%s allowed\n", name);
  }
}

static int try_socket(int family, int type, int protocol) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

// In a child: a process in a new user namespace has no capability left outside it.
static void try_user_namespace(void) {
  pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    printf("user-namespace unknown\n");
    return;
  }
  errno = WEXITSTATUS(status);
  report("user-namespace", errno != 0);
}

int main(void) {
  // RestrictNamespaces: a user namespace (the one any process may create).
  try_user_namespace();
  // LockPersonality: any other execution domain, here the one `setarch -R` asks for.
  int persona = personality(0xffffffff);
  int failed = personality(persona | ADDR_NO_RANDOMIZE) == -1;
  report("personality", failed);
  if (!failed) personality(persona);
  // RestrictRealtime: the real-time FIFO class.
  struct sched_param param = {.sched_priority = 1};
  failed = sched_setscheduler(0, SCHED_FIFO, &param) != 0;
  report("realtime", failed);
  if (!failed) {
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &param);
  }
  // MemoryDenyWriteExecute: a mapping both writable and executable, and a writable one made
  // executable afterwards.
  void* wx = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  report("write-execute-mapping", wx == MAP_FAILED);
  if (wx != MAP_FAILED) munmap(wx, 4096);
  void* w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (w != MAP_FAILED) {
    report("writable-made-executable", mprotect(w, 4096, PROT_READ | PROT_EXEC) != 0);
    munmap(w, 4096);
  }
  // RestrictAddressFamilies: the five the commands use, and one they do not (the kernel's
  // crypto sockets, whose module the kernel loads on the first socket).
  report("socket-unix", try_socket(AF_UNIX, SOCK_DGRAM, 0));
  report("socket-inet", try_socket(AF_INET, SOCK_DGRAM, 0));
  report("socket-inet6", try_socket(AF_INET6, SOCK_DGRAM, 0));
  report("socket-netlink", try_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
  report("socket-packet", try_socket(AF_PACKET, SOCK_DGRAM, 0));
  report("socket-alg", try_socket(AF_ALG, SOCK_SEQPACKET, 0));
  fflush(stdout);

  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return 1;
  char line[256];
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "NoNewPrivs:", 11) == 0 || strncmp(line, "Seccomp", 7) == 0) fputs(line, stdout);
  }
  fclose(status);
  return 0;
}
