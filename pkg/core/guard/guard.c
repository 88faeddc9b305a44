// The guard of a child's process group (see core/run.h).
//
// The runner starts it in the child's group, before the child runs its
// program, with nothing open but descriptor 0: the read end of a pipe whose
// write end only the starting process holds. That end closes when the
// starting process ends, however it ends (an exit, a crash, SIGKILL, the
// kernel's out-of-memory killer, an exec); the read then sees the end of
// file, and the guard kills its whole group, itself included. Every signal
// that can be blocked stays blocked, as the runner left them, so that a
// child that signals its own group does not end the guard.
//
// It is built free-standing, without the C library or its start files, and
// the runner carries it inside and executes it from memory: nothing to
// install, and its start costs little more than the exec itself.
#include <asm/unistd.h>

#define GUARD_EINTR 4
#define GUARD_SIGKILL 9

#if defined(__x86_64__)
static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}
#define GUARD_ENTRY __attribute__((noreturn, used, force_align_arg_pointer))
#elif defined(__aarch64__)
static long sys3(long n, long a, long b, long c) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
}
#define GUARD_ENTRY __attribute__((noreturn, used))
#else
#error "the group guard is written for x86-64 and AArch64"
#endif

GUARD_ENTRY void _start(void) {
  char buf[64];
  for (;;) {
    long n = sys3(__NR_read, 0, (long)buf, sizeof buf);
    // Nothing is ever written: any other outcome is the end.
    if (n == 0 || (n < 0 && n != -GUARD_EINTR)) break;
  }
  sys3(__NR_kill, 0, GUARD_SIGKILL, 0);
  for (;;) sys3(__NR_exit_group, 0, 0, 0);
}
