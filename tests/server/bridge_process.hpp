// Runs the built pelko-bridge as a separate process with its own environment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "support/test_paths.hpp"

// environ is the runner's own environment; the constructor copies it so the child inherits every
// variable the test process has, with the test's overrides laid on top.
extern char** environ;

namespace corvane::server::testing {

// Reads the whole file as bytes; a file that is missing or cannot be opened leaves the stream
// failed and yields an empty string.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A temporary directory removed on destruction.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/corvane-test-XXXXXX";
    // mkdtemp replaces the six X's with a unique suffix and creates the directory, so parallel
    // tests never share one.
    path = ::mkdtemp(tmpl);
  }
  // remove_all also deletes everything the child wrote here, including the stdout and stderr files
  // and any generated home directory.
  ~TempDir() { std::filesystem::remove_all(path); }
};

// One run of pelko-bridge: standard output and error go to files in |dir|.
class BridgeProcess {
 public:
  BridgeProcess(const std::filesystem::path& dir, std::vector<std::string> args,
                std::map<std::string, std::string> env)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      // Entries without '=' are dropped; the map keeps one value per name.
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Test values win over inherited ones, e.g. HOME from |env| replaces the runner's HOME.
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp and argv point into envStrings and args, so those vectors must stay alive until
    // posix_spawn returns.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The bridge path becomes argv[0] and is also the file posix_spawn runs, so callers pass only
    // the command and its operands.
    args.insert(args.begin(), corvane::testing::bridgePath());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC means every process spawned in the same |dir| overwrites the previous one's output,
    // so out() and err() show only the latest run.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The child would otherwise inherit the runner's signal mask; clearing it lets SIGINT and
    // SIGTERM sent through signal() reach the bridge.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // On a failed spawn pid_ stays -1, so the destructor does nothing.
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~BridgeProcess() {
    // Killing and reaping here keeps a failed test from leaving a bridge holding port 51925 or a
    // zombie child.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it has not exited within |limit| (or died of a signal).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Once reaped the status is cached, so later calls return it without another waitpid on a
        // pid that is gone.
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      // A timeout leaves exited_ false, so a later call can keep waiting and the destructor still
      // kills the child.
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

  // Waits until the server accepts on 127.0.0.1:51925.
  bool waitListening(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (net::dialTCP("127.0.0.1", 51925, std::chrono::milliseconds(200))) return true;
      // A child reaped here loses its status: exited_ becomes true but status_ stays -1, so a
      // following wait() returns -1.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace corvane::server::testing
