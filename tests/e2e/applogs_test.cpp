// Application logs through the running agent: a custom source declared in
// sources.json is tailed from its checkpoint, and its new line reaches the
// ingest endpoint as a log document; special files in the watched directory
// are passed over; the stand-in ps answers the service watch's question.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/applogs/module.h"
#include "internal/base/crypto.h"
#include "internal/sys/command.h"
#include "internal/testkit/temp_dir.h"
#include "tests/e2e/rig.h"

namespace qovi::e2e {
namespace {

using nlohmann::json;

// The document id of a log line: SHA-256 over the device, "file:" and the
// path, and the line's key, joined by NUL bytes, first 20 bytes in hex.
std::string LineID(const std::string& device, const std::string& path, const std::string& key) {
  const base::Sha256Digest d = base::Sha256({device, std::string_view("\0", 1), "file:" + path,
                                             std::string_view("\0", 1), key});
  return base::HexEncode(std::span<const uint8_t>(d.data(), 20));
}

TEST(AppLogsE2E, CustomSourceLineReachesIngestAndSpecialFilesChangeNothing) {
  Rig rig;
  const User user = Unprivileged();
  const std::string logs = rig.root() + "/logs";
  std::filesystem::create_directories(logs);
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  const std::string log = logs + "/app.log";
  testkit::AppendFile(log, "2026-01-01 written before the agent knew the file\n");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((logs + "/fifo.log").c_str(), 0644), 0);  // nobody ever writes to it
  ASSERT_EQ(::symlink("/dev/zero", (logs + "/zero.log").c_str()), 0);

  // The agent read the file to its end in an earlier run; a line is appended
  // while it is stopped.
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const std::string id = std::to_string(static_cast<int32_t>(st.st_dev)) + ":" + std::to_string(st.st_ino);
  const int64_t first = 1767225600000000000;
  const std::string glob = logs + "/*.log";
  const json checkpoints = {
      {"tailglob:" + glob, "1"},
      {"tail:" + log, json{{"id", id}, {"offset", st.st_size}, {"first", first}}.dump()},
  };
  const std::string state = rig.AgentDir() + "/state";
  std::filesystem::create_directories(state);
  std::ofstream(state + "/checkpoints.json") << checkpoints.dump(2);
  std::ofstream(rig.AgentDir() + "/sources.json")
      << json{{"sources", {{{"name", "app"}, {"format", "plain"}, {"paths", {glob}}}}}}.dump();
  for (const std::string& p : {rig.AgentDir(), state, state + "/checkpoints.json", rig.AgentDir() + "/sources.json"}) {
    ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0);
  }
  const std::string line = "2026-01-01 GET /health took 3 ms";
  testkit::AppendFile(log, line + "\n");

  auto agent = rig.Start({"_agent"});
  ASSERT_TRUE(agent->WaitForStdout("running")) << agent->Stderr();
  auto reg = Exchange(rig.SocketPath(), R"J({"method":"register","params":{"org_id":"acme-7","pin":"1234"}})J");
  ASSERT_FALSE(reg.empty());
  ASSERT_TRUE(rig.org().WaitForDocuments(1, "\"dataset\":\"qovi.custom.app\"", 30s)) << agent->Stderr();

  std::vector<json> docs;
  for (const std::string& d : rig.org().Documents()) {
    if (d.find("\"dataset\":\"qovi.custom.app\"") != std::string::npos) docs.push_back(json::parse(d));
  }
  ASSERT_EQ(docs.size(), 1u);
  const json& doc = docs[0];
  EXPECT_EQ(doc["message"], line);
  EXPECT_EQ(doc["log"]["file"]["path"], log);
  EXPECT_EQ(doc["service"]["type"], "app");
  EXPECT_EQ(doc["event"]["kind"], "event");
  EXPECT_EQ(doc["event"]["module"], "qovi");
  const std::string key = id + "@" + std::to_string(first) + ":" + std::to_string(st.st_size);
  EXPECT_EQ(doc["event"]["id"], LineID("asset-0001", log, key));
  EXPECT_EQ(doc["qovi"]["device_id"], "asset-0001");
  EXPECT_FALSE(doc["@timestamp"].get<std::string>().empty());

  // The FIFO and the link to /dev/zero got no position and held nothing up:
  // the agent still answers, and the read position moved past the new line.
  auto status = Exchange(rig.SocketPath(), R"J({"method":"status"})J");
  ASSERT_FALSE(status.empty());
  const json stored = json::parse(testkit::ReadAll(state + "/checkpoints.json"));
  EXPECT_FALSE(stored.contains("tail:" + logs + "/fifo.log"));
  EXPECT_FALSE(stored.contains("tail:" + logs + "/zero.log"));
  EXPECT_EQ(json::parse(stored["tail:" + log].get<std::string>())["offset"],
            st.st_size + static_cast<int64_t>(line.size()) + 1);
  EXPECT_EQ(agent->Stderr().find("app.log"), std::string::npos) << agent->Stderr();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// Runs each tool from the rig's stand-ins, as the agent does through its PATH.
class StandInRunner final : public sys::CommandRunner {
 public:
  explicit StandInRunner(std::string bin) : bin_(std::move(bin)) {}
  sys::CommandResult Run(const std::vector<std::string>& argv, const sys::CommandOptions& options) override {
    std::vector<std::string> at = argv;
    at[0] = bin_ + "/" + at[0];
    return sys::RealRunner().Run(at, options);
  }

 private:
  std::string bin_;
};

TEST(AppLogsE2E, TheStandInPsNamesEveryRecordedProcessForTheServiceWatch) {
  Rig rig;
  StandInRunner runner(rig.bin());
  Result<std::map<std::string, int>> names = applogs::processNames(runner);
  ASSERT_TRUE(names.ok()) << names.error().message();
  int total = 0;
  for (const auto& [name, n] : *names) total += n;
  EXPECT_EQ(total, 377);
  // Names are the executable's last element, lower-cased, spaces kept.
  EXPECT_EQ(names->at("hidd"), 1);
  EXPECT_EQ(names->at("mdworker_shared"), 19);
  EXPECT_EQ(names->at("microsoft outlook"), 1);
  EXPECT_EQ(names->at("com.docker.hyperkit"), 1);
}

}  // namespace
}  // namespace qovi::e2e
