/*
 * Checks Multi's ordering with three named sources giving one, zero and two documents. Poll and
 * Health concatenate, PollInto skips the empty member, and Close reaches all three in order.
 */
#include "internal/events/events.h"

#include <gtest/gtest.h>

namespace qovi::events {
namespace {

// A source that reports its name in every document and check, and records
// the order in which members are closed.
class Named : public Source {
 public:
  // closed is borrowed and shared by the sources of a test, so it must outlive them.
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
  // Index 1 is the first document of logs, because the middle member gave none; index 2 is its
  // second, with n = 1.
  EXPECT_EQ(docs[1].String("from"), "logs");
  EXPECT_EQ(docs[2].Get("n")->int_value(), 1);

  // Parts come member by member; a member with nothing hands on nothing.
  std::vector<std::string> parts;
  // Named keeps the default PollInto, which hands Poll's list over as one part, or nothing when
  // the list is empty.
  m.PollInto([&parts](std::vector<telemetry::Doc>& part) {
    parts.push_back(std::string(part.front().String("from")) + ":" + std::to_string(part.size()));
    return OkStatus();
  });
  EXPECT_EQ(parts, (std::vector<std::string>{"security:1", "logs:2"}));

  auto checks = m.Health();
  // Every member gives one check, the empty one too.
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].id, "security");
  EXPECT_EQ(checks[2].id, "logs");

  m.Close();
  EXPECT_EQ(closed, (std::vector<std::string>{"security", "empty", "logs"}));
}

}  // namespace
}  // namespace qovi::events
