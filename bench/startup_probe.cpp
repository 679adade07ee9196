// Measures the start-up of a program next to a floor program: wall time over
// many runs (median), peak RSS from the kernel's accounting of each run, and
// the memory the process holds at the moment it exits (Rss and Private_Dirty
// of /proc/PID/smaps_rollup, read while the process is stopped at its exit
// event under ptrace, after every destructor has run and before its memory
// is released). The two programs run alternately, so that a change in the
// machine's load touches both alike. Standard output goes to /dev/null.
//
//   korvel_startup_probe RUNS FLOOR_PROGRAM -- PROGRAM [ARGS...]
//
// Prints one line per program (times in microseconds, sizes in kB) and the
// differences that the start-up budget is stated in.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ExitMemory {
  long rss_kb = -1;
  long private_dirty_kb = -1;
};

[[noreturn]] void ExecTraced(char** argv) {
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
  execv(argv[0], argv);
  _exit(127);
}

// One untraced run: wall time in microseconds and peak RSS in kB. Spawned
// the way a shell would (vfork semantics), so that the probe's own size does
// not add page-table copying to the figure.
bool TimedRun(char** argv, double* micros, long* max_rss_kb) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  auto end = std::chrono::steady_clock::now();
  *micros = std::chrono::duration<double, std::micro>(end - start).count();
  *max_rss_kb = usage.ru_maxrss;
  return WIFEXITED(status);
}

long Field(const std::string& rollup, const std::string& name) {
  std::istringstream in(rollup);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// One traced run, stopped at its exit event to read smaps_rollup.
ExitMemory ExitRun(char** argv) {
  ExitMemory memory;
  pid_t pid = fork();
  if (pid < 0) return memory;
  if (pid == 0) ExecTraced(argv);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return memory;  // stop at exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int signal = 0;
    if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
      std::stringstream text;
      text << in.rdbuf();
      memory.rss_kb = Field(text.str(), "Rss");
      memory.private_dirty_kb = Field(text.str(), "Private_Dirty");
    } else {
      signal = WSTOPSIG(status);  // pass every other signal through
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  return memory;
}

struct Figures {
  double wall_median_us;
  double wall_min_us;
  long peak_rss_kb;
  ExitMemory exit;
};

struct Series {
  char** argv;
  std::vector<double> times;
  std::vector<long> peaks;

  Figures Summarise() {
    std::sort(times.begin(), times.end());
    std::sort(peaks.begin(), peaks.end());
    return {times[times.size() / 2], times.front(), peaks[peaks.size() / 2], ExitRun(argv)};
  }
};

void Print(const char* label, const Figures& f) {
  std::printf(
      "%-8s wall_median_us=%.0f wall_min_us=%.0f peak_rss_kb=%ld exit_rss_kb=%ld "
      "private_dirty_kb=%ld\n",
      label, f.wall_median_us, f.wall_min_us, f.peak_rss_kb, f.exit.rss_kb, f.exit.private_dirty_kb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[3]) != "--") {
    std::fprintf(stderr, "usage: %s RUNS FLOOR_PROGRAM -- PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  int runs = std::max(1, std::atoi(argv[1]));
  char* floor_argv[] = {argv[2], nullptr};
  Series floor{floor_argv, {}, {}};
  Series program{argv + 4, {}, {}};
  for (int i = 0; i < runs; ++i) {
    for (Series* s : {&floor, &program}) {
      double micros = 0;
      long peak = 0;
      if (!TimedRun(s->argv, &micros, &peak)) {
        std::fprintf(stderr, "run %d of %s failed\n", i, s->argv[0]);
        return 1;
      }
      s->times.push_back(micros);
      s->peaks.push_back(peak);
    }
  }
  Figures f = floor.Summarise();
  Figures p = program.Summarise();
  std::printf("runs=%d\n", runs);
  Print("floor", f);
  Print("program", p);
  std::printf(
      "program-floor: wall_median_us=%+.0f private_dirty_kb=%+ld peak_rss_ratio=%.3f "
      "exit_rss_ratio=%.3f\n",
      p.wall_median_us - f.wall_median_us, p.exit.private_dirty_kb - f.exit.private_dirty_kb,
      static_cast<double>(p.peak_rss_kb) / static_cast<double>(f.peak_rss_kb),
      static_cast<double>(p.exit.rss_kb) / static_cast<double>(f.exit.rss_kb));
  return 0;
}
