/*
 * Exercises Send end to end against a scripted fake service and then a closed port. It checks the
 * posted method, headers and body, the status rule, and how transport failures are reported.
 */
#include "internal/metrics/send/send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testkit/closed_port.h"
#include "internal/testkit/fake_service.h"

namespace qovi::metrics {
namespace {

TEST(ReportSendTest, PostsWithTokenAndJudgesTheStatus) {
  testkit::FakeService service;
  // The three sends below expect these answers in turn: 204, 401, then 200 with a 1 MiB body.
  service.Script("POST", "/qovi-metrics", testkit::FakeAnswer::Status(204));
  service.Script("POST", "/qovi-metrics", testkit::FakeAnswer::Status(401, "no"));
  service.Script("POST", "/qovi-metrics", testkit::FakeAnswer::Status(200, std::string(1 << 20, 'x')));
  SendOptions options;
  options.url = service.BaseURL() + "/qovi-metrics";
  Payload p;
  p.device_id = "asset-0001";

  ASSERT_TRUE(Send(p, "tok-1", options).ok());
  std::vector<testkit::FakeRequest> requests = service.Requests();
  // Only the first send has happened here, so exactly one request is recorded.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].body, p.Encode().value());

  Status refused = Send(p, "tok-1", options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "metrics endpoint returned 401");
  // A long answer body is not read and does not matter.
  EXPECT_TRUE(Send(p, "tok-1", options).ok());

  testkit::ClosedPort closed;
  options.url = closed.BaseURL() + "/qovi-metrics";
  Status down = Send(p, "tok-1", options);
  ASSERT_FALSE(down.ok());
  // rfind from position 0 tests for the prefix, since the transport error text after it varies.
  EXPECT_EQ(down.error().message().rfind("sending metrics: ", 0), 0u) << down.error().message();
}

}  // namespace
}  // namespace qovi::metrics
