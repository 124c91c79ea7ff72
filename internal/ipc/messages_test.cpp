/*
 * Pins the control protocol's wire format with gtest cases: the exact encoder output for every
 * record and answer shape, round trips through DecodeJson, and the decoder's rules for member-name
 * case, duplicates, unknown members, null, raw parameter members, invalid UTF-8, wrong types,
 * integer range and nesting depth. FullStatus and Sample supply a record with every member set and
 * an instant that keeps a zone offset, which several tests reuse as both input and expected value.
 * The table-driven tests wrap each case in SCOPED_TRACE, so a failure names the input that caused
 * it.
 */
#include "internal/ipc/messages.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/base/json_read_testing.h"

namespace qovi::ipc {
namespace {

using base::Instant;

// 2023-11-14T22:13:20.123Z, written in a +02:00 zone.
Instant Sample() { return Instant::FromUnix(1700000000, 123000000, 7200); }

// Sets every member, including last_error and health, so that the members left out when empty all
// appear; registered_at and last_delivered stay unset to show how the zero instant is written.
StatusResponse FullStatus() {
  StatusResponse s;
  s.registered = true;
  s.connected = true;
  s.paused = false;
  s.org_id = "org-1";
  s.org_name = "Acme <R&D>";
  s.device_id = "dev-9";
  s.device_name = "mac-1";
  s.os = "macOS (amd64)";
  s.platform = "darwin";
  s.version = "2.6.1";
  s.collectors = {"metrics", "inventory", "events"};
  s.events_today = 12;
  s.last_sync = Sample();
  // 8589934592 is 2^33, beyond 32 bits, so the test shows int64 members are written in full rather
  // than truncated.
  s.spool_bytes = 8589934592;
  s.dropped = 3;
  s.last_error = "x";
  s.health = {"auth: no access", "perf"};
  return s;
}

TEST(MessagesTest, StatusResponseWritesEveryMemberInOrder) {
  // Sample's UTC 22:13:20.123 plus the 7200-second offset is written as
  // 2023-11-15T00:13:20.123+02:00: the local clock time with its zone, not converted to Z.
  EXPECT_EQ(ToJson(FullStatus()),
            R"({"registered":true,"connected":true,"paused":false,"org_id":"org-1",)"
            R"("org_name":"Acme \u003cR\u0026D\u003e","device_id":"dev-9","device_name":"mac-1",)"
            R"j("os":"macOS (amd64)","platform":"darwin","version":"2.6.1",)j"
            R"("collectors":["metrics","inventory","events"],"events_today":12,)"
            R"("last_sync":"2023-11-15T00:13:20.123+02:00","registered_at":"0001-01-01T00:00:00Z",)"
            R"("spool_bytes":8589934592,"dropped":3,"last_delivered":"0001-01-01T00:00:00Z",)"
            R"("last_error":"x","health":["auth: no access","perf"]})");
}

TEST(MessagesTest, StatusResponseLeavesOutEmptyOptionalMembers) {
  // Only the four identity strings, last_error and health are dropped; os, platform and version
  // stay as "", and an empty collectors list is still written as [].
  EXPECT_EQ(ToJson(StatusResponse{}),
            R"({"registered":false,"connected":false,"paused":false,"os":"","platform":"",)"
            R"("version":"","collectors":[],"events_today":0,)"
            R"("last_sync":"0001-01-01T00:00:00Z","registered_at":"0001-01-01T00:00:00Z",)"
            R"("spool_bytes":0,"dropped":0,"last_delivered":"0001-01-01T00:00:00Z"})");
}

TEST(MessagesTest, RecordsWriteTheirMembers) {
  // A whole-second instant is written without a fraction and, having no offset, with Z.
  AboutResponse about{"o", "Org", "d", "mac", "2.6.1", "macOS (amd64)", "darwin",
                      Instant::FromUnix(1700000000)};
  LegacyConfig legacy{"o", "", "d", "tok", Instant()};
  // An empty detail drops the member, while an empty org_name in the records below is still
  // written as "".
  RegisterProgress plain{1, 4, "Logging in", "pending", ""};
  RegisterProgress detailed{3, 4, "Collectors", "complete", "syslog, auth, perf, inventory"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {ToJson(about),
       R"({"org_id":"o","org_name":"Org","device_id":"d","device_name":"mac","version":"2.6.1",)"
       R"j("os":"macOS (amd64)","platform":"darwin","registered_at":"2023-11-14T22:13:20Z"})j"},
      {ToJson(AboutResponse{}),
       R"({"org_id":"","org_name":"","device_id":"","device_name":"","version":"","os":"",)"
       R"("platform":"","registered_at":"0001-01-01T00:00:00Z"})"},
      {ToJson(legacy),
       R"({"org_id":"o","org_name":"","device_id":"d","access_token":"tok",)"
       R"("registered_at":"0001-01-01T00:00:00Z"})"},
      {ToJson(RegisterResult{"o", "", "d"}), R"({"org_id":"o","org_name":"","device_id":"d"})"},
      {ToJson(RegisterRequest{"acme", "1234"}), R"({"org_id":"acme","pin":"1234"})"},
      {ToJson(PauseRequest{true}), R"({"paused":true})"},
      {ToJson(PauseRequest{false}), R"({"paused":false})"},
      {ToJson(plain), R"({"step":1,"total":4,"step_name":"Logging in","status":"pending"})"},
      {ToJson(detailed),
       R"({"step":3,"total":4,"step_name":"Collectors","status":"complete",)"
       R"("detail":"syslog, auth, perf, inventory"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(MessagesTest, RequestAndAnswerShapes) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {ToJson(Request{"status", "", ""}), R"({"method":"status"})"},
      {ToJson(Request{"pause", R"({"paused":true})", "ab12"}),
       R"({"method":"pause","params":{"paused":true},"admin_token":"ab12"})"},
      {ToJson(OkResponse()), R"({"ok":true,"done":true})"},
      {ToJson(OkResponse(R"({"a":1})")), R"({"ok":true,"data":{"a":1},"done":true})"},
      {ToJson(FailResponse("not registered")),
       R"({"ok":false,"error":"not registered","done":true})"},
      {ToJson(ProgressResponse({0, 4, "Reached Harlox", "in_progress", ""})),
       R"({"ok":false,"progress":{"step":0,"total":4,"step_name":"Reached Harlox",)"
       R"("status":"in_progress"},"done":false})"},
      {ToJson(InvalidRequestResponse()), R"({"ok":false,"error":"invalid request","done":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(MessagesTest, AdminRequiredText) {
  EXPECT_EQ(ErrAdminRequired().message(),
            "this action requires administrator rights: run it with sudo (macOS/Linux) or from an "
            "elevated prompt (Windows)");
}

TEST(MessagesTest, RecordsReadBackWhatTheyWrite) {
  StatusResponse status = FullStatus();
  StatusResponse status_back;
  ASSERT_TRUE(DecodeJson(ToJson(status), &status_back).ok());
  EXPECT_EQ(status_back, status);
  // Comparing the re-encoded text as well as the records shows the +02:00 offset from Sample is
  // read back, not just the same instant.
  EXPECT_EQ(ToJson(status_back), ToJson(status));  // the zone offset survives

  AboutResponse about{"o", "Org", "d", "mac", "2.6.1", "macOS (amd64)", "darwin", Sample()};
  AboutResponse about_back;
  ASSERT_TRUE(DecodeJson(ToJson(about), &about_back).ok());
  EXPECT_EQ(about_back, about);

  LegacyConfig legacy{"o", "Org", "d", "tok", Sample()};
  LegacyConfig legacy_back;
  ASSERT_TRUE(DecodeJson(ToJson(legacy), &legacy_back).ok());
  EXPECT_EQ(legacy_back, legacy);
  // Guards against a set instant decoding as unset.
  EXPECT_FALSE(legacy_back.registered_at.IsZero());

  Response progress = ProgressResponse({2, 4, "Registering", "pending", "d"});
  Response progress_back;
  ASSERT_TRUE(DecodeJson(ToJson(progress), &progress_back).ok());
  EXPECT_EQ(progress_back, progress);
}

TEST(MessagesTest, ZeroInstantReadsAsUnset) {
  AboutResponse about;
  about.registered_at = Sample();
  // The zero text overwrites an already set instant with the unset value rather than being
  // skipped.
  ASSERT_TRUE(DecodeJson(R"({"registered_at":"0001-01-01T00:00:00Z"})", &about).ok());
  EXPECT_TRUE(about.registered_at.IsZero());
}

TEST(MessagesTest, MemberNamesMatchWithoutRegardToCase) {
  Response r;
  ASSERT_TRUE(DecodeJson(R"({"OK":true,"Done":true,"DATA":{"a":1},"eRRoR":"e"})", &r).ok());
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.data, R"({"a":1})");
  EXPECT_EQ(r.error, "e");

  // Unicode simple folding: U+017F folds to "s", U+212A to "k".
  Response folded;
  ASSERT_TRUE(DecodeJson("{\"progre\xC5\xBF\xC5\xBF\":{\"\xC5\xBFtep\":2,\"TOTAL\":4}}", &folded).ok());
  ASSERT_TRUE(folded.progress.has_value());
  EXPECT_EQ(folded.progress->step, 2);
  EXPECT_EQ(folded.progress->total, 4);
  Request req;
  ASSERT_TRUE(DecodeJson(R"({"Method":"pause","admin_to\u212Aen":"t"})", &req).ok());
  EXPECT_EQ(req.method, "pause");
  EXPECT_EQ(req.admin_token, "t");

  // Other non-ASCII letters do not fold onto ASCII ones.
  Request other;
  ASSERT_TRUE(DecodeJson(R"({"m\u00e9thod":"x"})", &other).ok());
  EXPECT_EQ(other.method, "");
}

TEST(MessagesTest, LaterMembersWinAndUnknownOnesAreIgnored) {
  Request req;
  // The unknown member's nested array, object and null are skipped whole, and the later "METHOD"
  // replaces the earlier "method".
  ASSERT_TRUE(
      DecodeJson(R"({"method":"a","extra":{"x":[1,2,{"y":null}]},"METHOD":"b"})", &req).ok());
  EXPECT_EQ(req.method, "b");
}

// The corners every reader of the system's records reads alike.
TEST(MessagesTest, RecordCorners) {
  // The shared helper drives the same corner inputs through every record reader; only the member,
  // the error texts and the depth limit are given here.
  base::testing::ExpectReadsRecordCornersAlike({
      .member = "org_id",
      .read = [](std::string_view text) -> Result<std::string> {
        RegisterRequest req;
        Status st = DecodeJson(text, &req);
        if (!st.ok()) return std::move(st).error();
        return req.org_id;
      },
      .type_error =
          [](std::string_view kind) {
            return "cannot unmarshal " + std::string(kind) + " into RegisterRequest.org_id of type string";
          },
      .value_error =
          [](std::string_view kind) {
            return "cannot unmarshal " + std::string(kind) + " into value of type RegisterRequest";
          },
      // The protocol refuses nesting deeper than 1000 levels.
      .differs = {.max_depth = 1000},
  });
}

TEST(MessagesTest, NullLeavesScalarsAndClearsListsAndRecords) {
  Request req{"keep", "", "tok"};
  // Null on a string member keeps its old value instead of clearing it.
  ASSERT_TRUE(DecodeJson(R"({"method":null,"admin_token":null})", &req).ok());
  EXPECT_EQ(req.method, "keep");
  EXPECT_EQ(req.admin_token, "tok");

  StatusResponse s = FullStatus();
  // Null clears a list but leaves an instant and a bool as they were.
  ASSERT_TRUE(DecodeJson(R"({"health":null,"last_sync":null,"registered":null})", &s).ok());
  EXPECT_TRUE(s.health.empty());
  EXPECT_EQ(s.last_sync, Sample());
  EXPECT_TRUE(s.registered);

  Response r = ProgressResponse({1, 4, "n", "pending", ""});
  ASSERT_TRUE(DecodeJson(R"({"progress":null})", &r).ok());
  // Null on the optional progress record resets it to absent.
  EXPECT_FALSE(r.progress.has_value());

  Response top = OkResponse();
  // A top-level null leaves the whole record untouched.
  ASSERT_TRUE(DecodeJson("null", &top).ok());
  EXPECT_EQ(top, OkResponse());
}

TEST(MessagesTest, RawMembersKeepTheirValue) {
  struct Case {
    std::string line, params;
  } cases[] = {
      {R"({"method":"pause","params":{"paused":true}})", R"({"paused":true})"},
      {R"({"method":"pause","params": { "paused" : false } })", R"({"paused":false})"},
      {R"({"method":"pause","params":null})", "null"},
      {R"({"method":"pause","params":[1,"a"]})", R"([1,"a"])"},
      {R"({"method":"pause"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Request req;
    ASSERT_TRUE(DecodeJson(c.line, &req).ok());
    EXPECT_EQ(req.params, c.params);
  }
}

TEST(MessagesTest, InvalidUtf8InStringsIsReplaced) {
  Request req;
  // The invalid byte is replaced, the bytes around it are kept, and the decode still succeeds.
  ASSERT_TRUE(DecodeJson("{\"method\":\"a\xFF" "b\"}", &req).ok());
  EXPECT_EQ(req.method, "a\xEF\xBF\xBD" "b");
}

TEST(MessagesTest, WrongShapesFailTheWholeDecode) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \t", "unexpected end of JSON input"},
      {"[]", "cannot unmarshal array into value of type Response"},
      {R"("done")", "cannot unmarshal string into value of type Response"},
      {R"({"ok":"yes"})", "cannot unmarshal string into Response.ok of type bool"},
      {R"({"done":1})", "cannot unmarshal number into Response.done of type bool"},
      {R"({"error":false})", "cannot unmarshal bool into Response.error of type string"},
      {R"({"progress":[]})", "cannot unmarshal array into Response.progress of type RegisterProgress"},
      {R"({"progress":{"step":1.5}})",
       "cannot unmarshal number into RegisterProgress.step of type int64"},
      {R"({"progress":{"step":1e2}})",
       "cannot unmarshal number into RegisterProgress.step of type int64"},
      {R"({"progress":{"step":2.0}})",
       "cannot unmarshal number into RegisterProgress.step of type int64"},
      {R"({"progress":{"status":7}})",
       "cannot unmarshal number into RegisterProgress.status of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Response r;
    Status st = DecodeJson(c.json, &r);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }

  struct StatusCase {
    std::string json, error;
  } status_cases[] = {
      {R"({"spool_bytes":9223372036854775808})",
       "cannot unmarshal number into StatusResponse.spool_bytes of type int64"},
      {R"({"last_sync":"yesterday"})", R"(parsing time "yesterday" as RFC 3339)"},
      {R"({"last_sync":5})", "cannot unmarshal number into StatusResponse.last_sync of type time"},
      {R"({"health":"x"})", "cannot unmarshal string into StatusResponse.health of type []string"},
      {R"({"health":[1]})", "cannot unmarshal number into StatusResponse.health of type string"},
  };
  for (const auto& c : status_cases) {
    SCOPED_TRACE(c.json);
    StatusResponse s;
    Status st = DecodeJson(c.json, &s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(MessagesTest, IntegersAcceptTheInt64Range) {
  StatusResponse s;
  ASSERT_TRUE(
      DecodeJson(R"({"spool_bytes":9223372036854775807,"dropped":-9223372036854775808})", &s).ok());
  EXPECT_EQ(s.spool_bytes, INT64_MAX);
  EXPECT_EQ(s.dropped, INT64_MIN);
}

TEST(MessagesTest, SyntaxErrorsAndDeepNestingFail) {
  Response r;
  Status trailing = DecodeJson(R"({"ok":true}x)", &r);
  ASSERT_FALSE(trailing.ok());
  // Only the "parse error" prefix is checked, so the rest of the message may change without
  // breaking the test.
  EXPECT_EQ(trailing.error().message().rfind("parse error", 0), 0u) << trailing.error().message();

  // The outer object plus 1000 arrays make 1001 levels, one over the limit.
  std::string deep = R"({"method":"x","params":)" + std::string(1000, '[') +
                     std::string(1000, ']') + "}";
  Request req;
  Status too_deep = DecodeJson(deep, &req);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "exceeded max depth");

  // 1000 levels in all are still accepted.
  std::string limit =
      R"({"method":"x","params":)" + std::string(999, '[') + std::string(999, ']') + "}";
  EXPECT_TRUE(DecodeJson(limit, &req).ok());
}

TEST(MessagesTest, DecodeOfResponseData) {
  StatusResponse s = FullStatus();
  Response empty = OkResponse();
  // Without data, Decode succeeds and leaves s equal to FullStatus.
  ASSERT_TRUE(empty.Decode(&s).ok());
  EXPECT_EQ(s, FullStatus());  // untouched

  Response with = OkResponse(R"({"org_id":"o2","org_name":"Other","device_id":"d2"})");
  RegisterResult result;
  ASSERT_TRUE(with.Decode(&result).ok());
  EXPECT_EQ(result, (RegisterResult{"o2", "Other", "d2"}));

  Response bad = OkResponse(R"({"org_id":1})");
  // A wrong type inside data fails and the message names RegisterResult, the record being decoded
  // into.
  Status st = bad.Decode(&result);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot unmarshal number into RegisterResult.org_id of type string");
}

}  // namespace
}  // namespace qovi::ipc
