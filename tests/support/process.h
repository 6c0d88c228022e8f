// Runs a built program as a user would: under a pseudo-terminal, with its
// output collected, signals and keys sent to it, and its end awaited with a
// bound. The child never gets real-time scheduling (CAP_SYS_NICE is dropped
// and RLIMIT_RTPRIO is 0), so no test spins a real-time thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct SpawnOptions {
  std::vector<std::string> env;  // "NAME=value" added to the environment
  std::string cwd;               // working directory; empty keeps the test's
};

class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until it contains needle (searched from `from`), or the
  // time-out passes. Returns true when found.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0);
  void send_signal(int sig);
  void type(const std::string& bytes);
  // Waits for the exit, reading output meanwhile. Returns the exit status
  // (or 128 + signal), nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
};

// Folder of the build's programs (build/ for the main lane).
std::string build_dir();
std::string source_dir();

}  // namespace qvtest
