// The guard program, which this layer carries inside itself and starts for each child (see
// guard.cpp). It is started with the child's streams on 0, 1 and 2, its report pipe on 3 and
// every signal blocked, and with the child's environment as its own.
//
//   vantorix-guard PARENT (-|=WORKING_DIR) PROGRAM ARGV0 [ARG...]
#include "platform/guard_core.h"

int main(int argc, char** argv, char** envp) {
  using namespace vantorix::platform::detail;
  if (argc < 5) return 127;
  GuardPlan plan;
  long parent = 0;
  for (const char* digit = argv[1]; *digit >= '0' && *digit <= '9'; ++digit) {
    parent = parent * 10 + (*digit - '0');
  }
  plan.parent = static_cast<pid_t>(parent);
  plan.working_dir = argv[2][0] == '=' ? argv[2] + 1 : nullptr;
  plan.program = argv[3];
  plan.argv = argv + 4;
  plan.envp = envp;
  plan.report = GUARD_REPORT_FD;
  arrange_guard_descriptors(plan, true, true);
  run_guard(plan);
}
