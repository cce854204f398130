#pragma once

// What the reliability tests share beyond the whole-run fixture (support/sync_scenario.hpp,
// the same one the scenario tests use): the names they use from it, and a way to find a child
// process to kill it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/reference_service.hpp"
#include "support/sync_scenario.hpp"

namespace orbitfolio::reliability {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::folder_digests;
using testing::kMarch5;
using testing::kNoHangBound;
using testing::kShortStall;
using testing::partial_downloads;
using testing::read_index;
using testing::ReferenceService;
using testing::service_etags;
using testing::ServiceTest;
using testing::sha1_hex;
using testing::snapshot;
using testing::StderrCapture;
using testing::SyncScenario;
using testing::TempHome;
using testing::TestAccount;
using testing::wait_until;

// The child process of this one whose command line holds `argument`: the way to find one of
// several reference services to kill it without its owner knowing.
inline pid_t child_pid_with_argument(const std::string& argument) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(proc.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold spaces; the parent id is the second field after.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid())
      continue;
    std::ifstream cmdline(proc.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::string wanted = argument;
    wanted.push_back('\0');
    if (args.find(wanted) != std::string::npos) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

}  // namespace orbitfolio::reliability
