// A log file that grows while the agent is killed (SIGKILL) at random
// moments and started again: every line reaches the ingest endpoint, because
// read positions are committed only after the lines' documents are in the
// spool. A line may come twice, with the same event id.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testkit/temp_dir.h"
#include "tests/e2e/rig.h"

namespace qovi::e2e {
namespace {

using nlohmann::json;

TEST(AppLogsCrashE2E, KilledAtRandomMomentsWhileAFileGrowsLosesNoLine) {
  Rig rig;
  const User user = Unprivileged();
  const std::string logs = rig.root() + "/logs";
  std::filesystem::create_directories(logs);
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  const std::string log = logs + "/app.log";
  testkit::AppendFile(log, "");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  const std::string glob = logs + "/*.log";
  const std::string state = rig.AgentDir() + "/state";
  std::filesystem::create_directories(state);
  // The glob was read before and the file is known from its start, so that
  // every line written from now on is one the agent owes.
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const std::string id = std::to_string(static_cast<int32_t>(st.st_dev)) + ":" + std::to_string(st.st_ino);
  const json checkpoints = {
      {"tailglob:" + glob, "1"},
      {"tail:" + log, json{{"id", id}, {"offset", 0}, {"first", 1767225600000000000}}.dump()},
  };
  std::ofstream(state + "/checkpoints.json") << checkpoints.dump(2);
  std::ofstream(rig.AgentDir() + "/sources.json")
      << json{{"sources", {{{"name", "app"}, {"format", "plain"}, {"paths", {glob}}}}}}.dump();
  for (const std::string& p : {rig.AgentDir(), state, state + "/checkpoints.json", rig.AgentDir() + "/sources.json"}) {
    ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0);
  }

  // The writer appends bursts of numbered lines until told to stop.
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::jthread writer([&] {
    while (writing.load()) {
      std::string burst;
      for (int i = 0; i < 50; ++i) burst += "line-" + std::to_string(written.load() + i) + "\n";
      testkit::AppendFile(log, burst);
      written.fetch_add(50);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a steady rate, not a wait
    }
  });

  {
    auto agent = rig.Start({"_agent"});
    ASSERT_TRUE(agent->WaitForStdout("running")) << agent->Stderr();
    auto reg = Exchange(rig.SocketPath(), R"J({"method":"register","params":{"org_id":"acme-7","pin":"1234"}})J");
    ASSERT_FALSE(reg.empty());
    ASSERT_TRUE(rig.org().WaitForDocuments(1, "\"dataset\":\"qovi.custom.app\"", 30s)) << agent->Stderr();
    agent->Signal(SIGKILL);
    agent->Wait();
  }
  // Each start polls at once; the kill falls anywhere in that poll or after.
  std::mt19937 random(std::random_device{}());
  for (int trial = 0; trial < 12; ++trial) {
    auto agent = rig.Start({"_agent"});
    ASSERT_TRUE(agent->WaitForStdout("running")) << agent->Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));  // the random moment
    agent->Signal(SIGKILL);
    EXPECT_EQ(agent->Wait(), 128 + SIGKILL);
  }
  writing.store(false);
  writer.join();
  const int total = written.load();

  // A last run reads what is left; every line arrives at least once.
  auto agent = rig.Start({"_agent"});
  ASSERT_TRUE(agent->WaitForStdout("running")) << agent->Stderr();
  std::map<std::string, std::string> ids;  // message -> event id
  const std::string last = "\"message\":\"line-" + std::to_string(total - 1) + "\"";
  ASSERT_TRUE(rig.org().WaitForDocuments(1, last, 120s)) << agent->Stderr();
  size_t duplicates = 0;
  for (const std::string& d : rig.org().Documents()) {
    if (d.find("\"dataset\":\"qovi.custom.app\"") == std::string::npos) continue;
    const json doc = json::parse(d);
    const std::string message = doc["message"];
    const std::string event_id = doc["event"]["id"];
    auto [it, fresh] = ids.emplace(message, event_id);
    if (!fresh) {
      ++duplicates;
      EXPECT_EQ(it->second, event_id) << message << " came again with another event id";
    }
  }
  int missing = 0;
  for (int i = 0; i < total; ++i) {
    if (ids.count("line-" + std::to_string(i)) == 0 && ++missing <= 5) ADD_FAILURE() << "line-" << i << " was lost";
  }
  EXPECT_EQ(missing, 0) << "of " << total << " lines";
  std::printf("%d lines, %zu delivered again after a kill\n", total, duplicates);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace qovi::e2e
