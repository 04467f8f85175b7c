// `dorvane-agent run` as a child process of a test, its output in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace dorvane::testing {

class AgentProcess {
 public:
  AgentProcess(const std::string& config, const std::string& output)
      : AgentProcess({DORVANE_AGENT_BINARY, "run", "--config", config}, output) {}
  // Any command line that ends up running the agent (through a wrapper, say).
  AgentProcess(std::vector<std::string> argv, const std::string& output) : output_(output) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // Nothing else of the test process (a backend's listening socket, say) lives on in the agent.
      ::close_range(3, ~0U, 0);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // True once the process has ended; its status is then in status().
  bool exited() {
    int raw = 0;
    if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    }
    return status_.has_value();
  }
  // The exit status, or -signal.
  std::optional<int> status() const { return status_; }
  std::string output() const { return read_file(output_); }

 private:
  std::string output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace dorvane::testing
