// quillon_simboard: serves the simulated board as a USB device over the
// usbredir protocol on a unix socket, for a qemu guest's usb-redir device
// (-chardev socket,path=SOCKET -device usb-redir,chardev=...). Serves one
// guest connection and exits when the guest closes it or the time-out ends.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/usbredir/redir_board.h"

namespace {

void usage() {
  std::puts(
      "usage: quillon_simboard --socket PATH [--timeout SECONDS] [--reenumerate-ms MS]\n"
      "                        [--start-running] [--fps N] [--verbose]");
}

// The steady clock keeps the time-out unaffected by changes to the system time, and it is the
// clock that serve() measures its deadline against.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int timeout_s = 300;
  sim::RedirBoardOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's argument and moves i onto it, so the loop's own ++i then steps to the
    // next option. An option given last, with no argument after it, ends the program with status
    // 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--socket") {
      path = value();
    } else if (a == "--timeout") {
      timeout_s = std::atoi(value());
    } else if (a == "--reenumerate-ms") {
      options.reenumerate_ms = std::atoi(value());
    } else if (a == "--start-running") {
      options.start_running = true;
    } else if (a == "--fps") {
      options.frames_per_second = std::atof(value());
    } else if (a == "--verbose") {
      options.verbose = true;
    } else {
      usage();
      return 2;
    }
  }
  sockaddr_un address{};
  // sun_path must also hold the terminating zero, so a path exactly as long as the array is
  // refused. The memcpy below relies on this when it copies size() + 1 bytes.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    usage();
    return 2;
  }
  // Without this, a write to a guest that has closed its end could kill the process before the
  // counters are printed.
  signal(SIGPIPE, SIG_IGN);
  // One deadline covers both the wait for a guest and the serving, so time spent waiting shortens
  // the session. With the default of 300 seconds it lies 300000 ms ahead.
  int64_t deadline = now_ms() + int64_t{timeout_s} * 1000;

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    std::perror("socket");
    return 1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    std::perror("bind/listen");
    close(listener);
    return 1;
  }
  std::printf("[simboard] listening on %s\n", path.c_str());
  // Output to a pipe or file is buffered, so a script waiting for this line would not see it in
  // time without the flush.
  std::fflush(stdout);

  pollfd p{listener, POLLIN, 0};
  int64_t left = deadline - now_ms();
  // The check on left comes first because poll takes a negative time-out as "wait forever". Zero
  // from poll is a time-out and a negative result an error, and both end the run here.
  if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
    std::puts("[simboard] no guest connected");
    close(listener);
    unlink(path.c_str());
    return 1;
  }
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  // Removing the name does not disturb the accepted connection.
  unlink(path.c_str());
  if (fd < 0) {
    std::perror("accept");
    return 1;
  }
  sim::RedirBoard board(options);
  int result = board.serve(fd, deadline);
  close(fd);
  sim::RedirBoardCounters c = board.counters();
  std::printf(
      "[simboard] loads %u, cpu holds %u, releases %u, port resets %u, connects %u, disconnects %u, "
      "stream transfers %u (errors %u), cancelled %u, held 0x81 reads %u, set-configurations %u, "
      "command writes %u, stream frames %llu\n",
      c.ram_loads, c.cpu_holds, c.cpu_releases, c.port_resets, c.connects, c.disconnects, c.stream_transfers,
      c.stream_errors, c.cancelled, c.held_in, c.set_configurations, c.command_writes,
      static_cast<unsigned long long>(board.stream_frames()));
  return result;
}
