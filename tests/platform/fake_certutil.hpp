// A stand-in `certutil` on a temporary $PATH that records every call and answers as told.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/test_env.hpp"

namespace corvane::testing {

// Installs bin/certutil in a temporary directory and puts only that directory (and the system's
// own) on $PATH for the guard's lifetime. Each call is logged as its arguments joined by '|'.
//   -L (check): exits checkStatus.
//   -D (remove): succeeds |removals| times in all, then exits 255.
//   -A (add): prints addOutput and exits addStatus.
//   -N (create database): creates cert9.db in the sql: directory and exits 0.
// The Windows form's arguments are logged the same way and answered like the NSS ones.
class FakeCertutil {
 public:
  FakeCertutil() {
    std::string bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    std::string script = bin + "/certutil";
    std::ofstream(script) << R"SH(#!/bin/sh
d="$CORVANE_FAKE_CERTUTIL_DIR"
{ for a in "$@"; do printf '%s|' "$a"; done; echo; } >> "$d/calls"
case "$1" in
  -L|-user) exit "$(cat "$d/check")" ;;
  -D|-delstore)
    n=$(cat "$d/removals")
    [ "$n" -gt 0 ] || exit 255
    echo $((n - 1)) > "$d/removals"; exit 0 ;;
  -A|-addstore) cat "$d/addOutput"; exit "$(cat "$d/add")" ;;
  -N) db="${3#sql:}"; : > "$db/cert9.db"; exit 0 ;;
esac
exit 99
)SH";
    ::chmod(script.c_str(), 0755);
    env_.set("CORVANE_FAKE_CERTUTIL_DIR", dir_.path());
    env_.set("PATH", bin + ":/usr/bin:/bin");
    answer(1, 0, 0, "");
  }

  // Sets the exit status of the check, the number of successful removals, and the add's answer.
  void answer(int checkStatus, int removals, int addStatus, const std::string& addOutput) {
    std::ofstream(dir_ / "check") << checkStatus << "\n";
    std::ofstream(dir_ / "removals") << removals << "\n";
    std::ofstream(dir_ / "add") << addStatus << "\n";
    std::ofstream(dir_ / "addOutput") << addOutput;
  }

  // The logged calls, one per element.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  EnvGuard env_;
};

}  // namespace corvane::testing
