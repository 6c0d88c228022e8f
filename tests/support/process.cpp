/*
 * Starts a program on its own pseudo-terminal and lets a test follow it from outside. The
 * constructor forks, and the child gives up real-time rights before it executes the program. The
 * parent keeps the master side, from which pump() gathers output while wait_for() and wait_exit()
 * poll for text or the end. Whichever of these two sees the exit first reaps the child and stores
 * its status, and from then on the pid is no longer used.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qvtest {

namespace {

// In the child, before exec: no way back to real-time scheduling.
void drop_realtime() {
  rlimit none{0, 0};
  // This sets the hard limit too, which an unprivileged process cannot raise again. CAP_SYS_NICE
  // would override the limit, so it has to go as well.
  setrlimit(RLIMIT_RTPRIO, &none);
  // Ambient capabilities survive an exec, and a file capability could grant a dropped one anew
  // unless the bounding set excludes it.
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) == 0) {
    for (auto& d : data) {
      d.inheritable &= ~(1u << CAP_SYS_NICE);
      d.effective &= ~(1u << CAP_SYS_NICE);
      d.permitted &= ~(1u << CAP_SYS_NICE);
    }
    syscall(SYS_capset, &header, data);
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  winsize ws{24, 120, 0, 0};
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  // The child leaves this branch only by exec or _exit, so it never runs the test's own cleanup.
  // Status 126 means the folder could not be entered, 127 that nothing could be executed.
  if (pid_ == 0) {
    drop_realtime();
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // putenv keeps the pointer it is given, hence the copy.
    for (const std::string& kv : options.env) putenv(strdup(kv.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // A cross build's program this machine cannot run itself (ENOEXEC: no
    // binfmt handler for its architecture) runs through the emulator the
    // test runs under: QV_TEST_EMULATOR, its words separated by spaces.
    const char* emulator = getenv("QV_TEST_EMULATOR");
    if (errno == ENOEXEC && emulator != nullptr && *emulator != '\0') {
      std::vector<std::string> words;
      const std::string list = emulator;
      // Without a further space the end is the list's length, so start passes it and the loop
      // stops. Repeated spaces give end == start and add no word.
      for (size_t start = 0, end; start <= list.size(); start = end + 1) {
        end = std::min(list.find(' ', start), list.size());
        if (end > start) words.push_back(list.substr(start, end - start));
      }
      std::vector<char*> emulated;
      for (const std::string& w : words) emulated.push_back(const_cast<char*>(w.c_str()));
      // The program's path and its closing null come along with args.
      emulated.insert(emulated.end(), args.begin(), args.end());
      execv(emulated[0], emulated.data());
    }
    _exit(127);
  }
  // Lets pump() read until nothing is left without blocking.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void ChildProcess::pump(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    // Covers no data for now, end of file, and the EIO that Linux reports once the terminal's
    // other side is closed.
    if (n <= 0) break;
    output_.append(buf, static_cast<size_t>(n));
  }
}

bool ChildProcess::wait_for(const std::string& needle, std::chrono::milliseconds timeout, size_t from) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searched before the clock is checked, so text already collected counts even with a zero
    // time-out.
    if (output_.find(needle, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!exited_) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal 9 becomes 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    pump(exited_ ? 0 : 20);
    // The child may have written just before it ended, so the terminal is drained once more before
    // giving up.
    if (exited_ && output_.find(needle, from) == std::string::npos) {
      pump(0);
      return output_.find(needle, from) != std::string::npos;
    }
  }
}

void ChildProcess::send_signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

void ChildProcess::type(const std::string& bytes) {
  // The bytes arrive as keyboard input, so in the terminal's default mode Ctrl-C (byte 3) raises
  // SIGINT.
  ssize_t n = write(master_, bytes.data(), bytes.size());
  (void)n;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Skipped when the exit was already seen, so the stored status can be asked for again.
  while (!exited_) {
    int status;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    pump(20);
  }
  pump(50);
  return status_;
}

std::string build_dir() {
  if (const char* dir = getenv("QV_BUILD_DIR")) return dir;
  return QV_DEFAULT_BUILD_DIR;
}

std::string source_dir() {
  if (const char* dir = getenv("QV_SOURCE_DIR")) return dir;
  return QV_DEFAULT_SOURCE_DIR;
}

}  // namespace qvtest
