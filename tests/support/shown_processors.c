/* Preloaded into a program a test starts, so that the program sees as many processors as the
 * test chose, more or fewer than the machine has: sched_getaffinity reports the first
 * SHOWN_PROCESSORS of them. Both variables are removed at load, before the program's own code
 * runs, so that nothing the program starts sees them. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <string.h>

static int shown_processors;

__attribute__((constructor)) static void take_shown_processors(void) {
  const char* count = getenv("SHOWN_PROCESSORS");
  if (count != NULL) shown_processors = atoi(count);
  unsetenv("SHOWN_PROCESSORS");
  unsetenv("LD_PRELOAD");
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  (void)pid;
  memset(set, 0, size);
  const int count = shown_processors > 0 ? shown_processors : 1;
  for (int cpu = 0; cpu < count && (size_t)cpu < size * 8; ++cpu) CPU_SET_S(cpu, size, set);
  return 0;
}
