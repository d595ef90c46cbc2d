// A simulated device per test, with usbmuxd clients pointed at it, and checks
// that a call left no descriptor or thread behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/device_sim.hpp"

namespace corvane::testing {

struct ResourceCount {
  int fds = 0;
  int tasks = 0;
  bool operator==(const ResourceCount&) const = default;
};

inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

inline ResourceCount countResources() {
  ResourceCount r;
  r.fds = countEntries("/proc/self/fd") - 1;  // less the one that reads the directory
  r.tasks = countEntries("/proc/self/task");
  return r;
}

class SimTest : public ::testing::Test {
 protected:
  void startSim(SimOptions options) {
    auto sim = DeviceSim::start(std::move(options));
    ASSERT_TRUE(sim.has_value()) << sim.error().message();
    sim_ = std::move(*sim);
    setenv("USBMUXD_SOCKET_ADDRESS", sim_->address().c_str(), 1);
  }
  void startSim(std::vector<SimDevice> devices) {
    SimOptions o;
    o.devices = std::move(devices);
    startSim(std::move(o));
  }
  void TearDown() override {
    sim_.reset();
    unsetenv("USBMUXD_SOCKET_ADDRESS");
  }

  // Waits until the simulator holds no connection and the process is back to
  // |before|: a client that leaked a connection keeps the simulator's end open
  // and its own descriptor counted.
  void expectNothingLeft(ResourceCount before) {
    EXPECT_TRUE(sim_->waitIdle(std::chrono::seconds(3)))
        << sim_->openConnections() << " connections still open";
    ResourceCount now = countResources();
    for (int i = 0; i < 300 && !(now == before); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      now = countResources();
    }
    EXPECT_EQ(now.fds, before.fds) << "descriptors left open";
    EXPECT_EQ(now.tasks, before.tasks) << "threads left running";
  }

  std::unique_ptr<DeviceSim> sim_;
};

}  // namespace corvane::testing
