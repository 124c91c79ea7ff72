#include "internal/events/events.h"

#include <gtest/gtest.h>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_process.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::events {
namespace {

// A source that reports its name in every document and check, and records
// the order in which members are closed.
class Named : public Source {
 public:
  Named(std::string name, int docs, std::vector<std::string>* closed)
      : name_(std::move(name)), docs_(docs), closed_(closed) {}
  void Close() override { closed_->push_back(name_); }
  std::vector<health::Check> Health() override { return {{name_, name_, true, ""}}; }
  std::vector<telemetry::Doc> Poll() override {
    std::vector<telemetry::Doc> out;
    for (int i = 0; i < docs_; ++i) {
      telemetry::Doc d;
      d.Set("from", name_);
      d.Set("n", i);
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  std::string name_;
  int docs_;
  std::vector<std::string>* closed_;
};

TEST(MultiTest, ConcatenatesInMemberOrder) {
  std::vector<std::string> closed;
  std::vector<std::unique_ptr<Source>> members;
  members.push_back(std::make_unique<Named>("security", 1, &closed));
  members.push_back(std::make_unique<Named>("empty", 0, &closed));
  members.push_back(std::make_unique<Named>("logs", 2, &closed));
  Multi m(std::move(members));

  auto docs = m.Poll();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].String("from"), "security");
  EXPECT_EQ(docs[1].String("from"), "logs");
  EXPECT_EQ(docs[2].Get("n")->int_value(), 1);

  // Parts come member by member; a member with nothing hands on nothing.
  std::vector<std::string> parts;
  m.PollInto([&parts](std::vector<telemetry::Doc>& part) {
    parts.push_back(std::string(part.front().String("from")) + ":" + std::to_string(part.size()));
    return OkStatus();
  });
  EXPECT_EQ(parts, (std::vector<std::string>{"security:1", "logs:2"}));

  auto checks = m.Health();
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].id, "security");
  EXPECT_EQ(checks[2].id, "logs");

  m.Close();
  EXPECT_EQ(closed, (std::vector<std::string>{"security", "empty", "logs"}));
}

TEST(NewTest, TheSecurityEventCollectorComesFirst) {
  testkit::FakeLauncher launcher;
  testkit::FakeClock clock;
  testkit::ProcessScript run;
  run.lines = {R"({"event":{"su":{"success":false}},"global_seq_num":7})"};
  launcher.Add(run);
  Env env;
  env.security.launcher = &launcher;
  env.security.look_path = [](std::string_view) -> Result<std::string> { return std::string("/usr/bin/eslogger"); };
  env.security.clock = &clock;
  env.security.parse.clock = &clock;
  testkit::TempDir dir;
  auto checkpoints = telemetry::LoadCheckpoints(dir.Join("state"));
  ASSERT_TRUE(checkpoints.ok());
  std::unique_ptr<Source> source =
      New(checkpoints->get(), [] { return std::string("dev-9"); }, dir.path(), std::move(env));
  ASSERT_EQ(dynamic_cast<Multi*>(source.get())->size(), 2u);

  std::vector<health::Check> checks = source->Health();
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks[0].id, "macos.eslogger");
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the logger's run has ended
  std::vector<telemetry::Doc> docs = source->Poll();
  ASSERT_FALSE(docs.empty());
  EXPECT_EQ(docs[0].String("event.dataset"), "qovi.macos.esf");
  EXPECT_EQ(docs[0].String("event.outcome"), "failure");
  EXPECT_EQ(docs[0].String("event.id"), telemetry::EventID("dev-9", "esf", "7:"));
  source->Close();
  EXPECT_EQ(launcher.start_count(), 1u);
}

}  // namespace
}  // namespace qovi::events
