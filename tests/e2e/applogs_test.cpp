// Application logs through the running agent: a custom source declared in
// sources.json is tailed from its checkpoint, and its new line reaches the
// ingest endpoint as a log document; special files in the watched directory
// are passed over; the stand-in ps answers the service watch's question.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/applogs/module.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"
#include "internal/sys/command.h"
#include "internal/testkit/temp_dir.h"
#include "internal/testkit/wait.h"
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

// The user's Homebrew prefix, as the root daemon finds it at /usr/local: its
// redis.conf includes a pattern that four links to "." turn into 4^6
// spellings of one file, and names a log path that, read as a pattern, would
// be 4^9 files. Discovery ends at once, the security events of the same
// loop keep coming, and the user's own log is read.
void IncludeExplosionBody() {
  Rig rig;
  constexpr uid_t kOwner = 4242;
  const std::string prefix = rig.root() + "/prefix";
  for (const char* d : {"", "/etc", "/etc/inc", "/var", "/var/deep", "/var/log"}) {
    std::filesystem::create_directories(prefix + d);
    ASSERT_EQ(::chown((prefix + d).c_str(), kOwner, kOwner), 0);
  }
  for (const std::string dir : {"/etc/inc/", "/var/deep/"}) {
    for (const char* l : {"a", "b", "c", "d"}) {
      ASSERT_EQ(::symlink(".", (prefix + dir + l).c_str()), 0);
      ASSERT_EQ(::lchown((prefix + dir + l).c_str(), kOwner, kOwner), 0);
    }
  }
  const std::string log = prefix + "/var/log/redis.log";
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {prefix + "/etc/inc/a.conf", "loglevel notice\n"},
           {prefix + "/etc/redis.conf", "include /usr/local/etc/inc/*/*/*/*/*/*/a.conf\n"
                                        "logfile /usr/local/var/deep/*/*/*/*/*/*/*/*/*/redis.log\n"},
           {prefix + "/var/deep/redis.log", ""},
           {log, "1:M 16 Dec 2026 10:00:00.000 * written before the agent ran\n"}}) {
    testkit::AppendFile(path, text);
    ASSERT_EQ(::chown(path.c_str(), kOwner, kOwner), 0);
  }
  // The prefix is /usr/local for this thread and the agent it starts only.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(prefix.c_str(), "/usr/local", nullptr, MS_BIND, nullptr), 0);

  auto agent = rig.Start({"_agent"});
  ASSERT_TRUE(agent->WaitForStdout("running")) << agent->Stderr();
  auto reg = Exchange(rig.SocketPath(), R"J({"method":"register","params":{"org_id":"acme-7","pin":"1234"}})J");
  ASSERT_FALSE(reg.empty());
  // The first poll has positioned the user's log at its end.
  const std::string checkpoints = rig.AgentDir() + "/state/checkpoints.json";
  ASSERT_TRUE(testkit::WaitUntil(
      [&] { return testkit::ReadAll(checkpoints).find("tail:/usr/local/var/log/redis.log") != std::string::npos; },
      30s, 50ms))
      << agent->Stderr();
  const std::string line = "1:M 16 Dec 2026 10:00:01.000 * Ready to accept connections tcp";
  testkit::AppendFile(log, line + "\n");

  // Both come with the second poll, 30 s after the first.
  ASSERT_TRUE(rig.org().WaitForDocuments(6, "\"dataset\":\"qovi.macos.esf\"", 60s)) << agent->Stderr();
  ASSERT_TRUE(rig.org().WaitForDocuments(1, "\"dataset\":\"qovi.redis.log\"", 30s)) << agent->Stderr();
  std::vector<json> redis;
  for (const std::string& d : rig.org().Documents()) {
    if (d.find("\"dataset\":\"qovi.redis.log\"") != std::string::npos) redis.push_back(json::parse(d));
  }
  ASSERT_EQ(redis.size(), 1u);
  EXPECT_EQ(redis[0]["log"]["file"]["path"], "/usr/local/var/log/redis.log");
  EXPECT_EQ(redis[0]["message"], "Ready to accept connections tcp");

  // The status names what was not followed; the pattern in logfile was a
  // path that names no file, so it left no read positions behind.
  const json status = json::parse(Exchange(rig.SocketPath(), R"J({"method":"status"})J").back());
  const std::string health = status.dump();
  for (const char* l : {"a", "b", "c", "d"}) {
    EXPECT_NE(health.find(std::string("/usr/local/etc/inc/") + l + ": not read: a link to a directory"),
              std::string::npos)
        << health;
  }
  const json stored = json::parse(testkit::ReadAll(checkpoints));
  size_t tails = 0;
  for (const auto& [key, value] : stored.items()) tails += key.starts_with("tail:") ? 1 : 0;
  EXPECT_LE(tails, 16u) << stored.dump();
  // The agent's CPU time so far (user and system clock ticks), for the log.
  const std::string stat = testkit::ReadAll("/proc/" + std::to_string(agent->pid()) + "/stat");
  const std::string after_name = stat.substr(std::min(stat.size(), stat.rfind(')') + 1));
  const std::vector<std::string_view> f = base::Fields(after_name);
  if (f.size() > 12) {
    ::testing::Test::RecordProperty(
        "agent_cpu_ticks", std::to_string(base::ParseInt(f[11]).value_or(0) + base::ParseInt(f[12]).value_or(0)));
  }

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST(AppLogsE2E, AnIncludeExplosionInAUsersPrefixHoldsNothingBack) {
  // A thread of its own: the mount namespace goes with it.
  std::thread(IncludeExplosionBody).join();
}

}  // namespace
}  // namespace qovi::e2e
