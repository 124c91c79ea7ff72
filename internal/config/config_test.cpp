/*
 * Tests the config package: the byte-exact JSON encoding and decoding of the Config record, where
 * Layout places each file for root and for ordinary users, and how Load and Save read and replace
 * the record on disk. Each test builds a FakeHost with a chosen effective uid, home and hostname,
 * and hands it to a Layout, sometimes under a temporary root prefix. It then checks the exact
 * paths, permission bits, contents and error texts that result. Helpers at the top turn stat
 * results and file reads into plain values, so assertions compare numbers and strings. A change to
 * member order, indentation, escaping or error wording fails here first.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_read_testing.h"
#include "internal/sys/fs.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/temp_dir.h"

namespace qovi::config {
namespace {

using testkit::ListDir;
using testkit::FakeHost;
using testkit::TempDir;

// Parses an RFC 3339 text into an Instant. If the text does not parse, it fails the current test
// and returns a default Instant, so the caller still has a value to compare.
base::Instant At(std::string_view rfc3339) {
  std::optional<base::Instant> t = base::Instant::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Instant());
}

// Every member is set to a non-default value. The org name carries <, >, & and double quotes to
// exercise escaping, the count is negative, and the two instants differ: one is UTC with a single
// fractional digit, the other has nine fractional digits and a +02:00 offset. kFullBytes is its
// exact encoding.
Config FullRecord() {
  Config c;
  c.registered = true;
  c.org_id = "org-1";
  c.org_name = "Acme <Labs> & \"Co\"";
  c.device_id = "asset-9";
  c.device_name = "mac-01";
  c.access_token = "tok.en";
  c.registered_at = At("2026-12-15T19:29:39.5Z");
  c.paused = true;
  c.events_today = -42;
  c.last_sync = At("2026-12-15T21:29:39.123456789+02:00");
  c.collectors_running = true;
  c.server = "https://api.example/v1";
  return c;
}

constexpr char kFullBytes[] =
    "{\n"
    "  \"registered\": true,\n"
    "  \"org_id\": \"org-1\",\n"
    "  \"org_name\": \"Acme \\u003cLabs\\u003e \\u0026 \\\"Co\\\"\",\n"
    "  \"device_id\": \"asset-9\",\n"
    "  \"device_name\": \"mac-01\",\n"
    "  \"access_token\": \"tok.en\",\n"
    "  \"registered_at\": \"2026-12-15T19:29:39.5Z\",\n"
    "  \"paused\": true,\n"
    "  \"events_today\": -42,\n"
    "  \"last_sync\": \"2026-12-15T21:29:39.123456789+02:00\",\n"
    "  \"collectors_running\": true,\n"
    "  \"server\": \"https://api.example/v1\"\n"
    "}";

// The encoding of a default Config. Empty text members are absent, but the three booleans, the
// count and both instants are always written, and the zero instant appears as year one at midnight
// UTC.
constexpr char kEmptyBytes[] =
    "{\n"
    "  \"registered\": false,\n"
    "  \"registered_at\": \"0001-01-01T00:00:00Z\",\n"
    "  \"paused\": false,\n"
    "  \"events_today\": 0,\n"
    "  \"last_sync\": \"0001-01-01T00:00:00Z\",\n"
    "  \"collectors_running\": false\n"
    "}";

// Masks the mode with 07777 so only permission, setuid, setgid and sticky bits remain; a regular
// file created with 0600 then compares equal to 0600. A failing stat fails the test and the zeroed
// struct yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The inode number lets a test tell a file replaced by rename (new inode) from one rewritten in
// place (same inode).
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A failed read fails the test and returns an empty string, so the following comparison reports a
// mismatch instead of crashing.
std::string Contents(const std::string& path) {
  Result<std::string> data = sys::ReadFile(path);
  EXPECT_TRUE(data.ok()) << path;
  return data.value_or("");
}

// An unprivileged host with 501 as both real and effective uid; passing std::nullopt models an
// undefined home directory.
FakeHost User(std::optional<std::string> home) {
  FakeHost h;
  h.euid = h.uid = 501;
  h.home = std::move(home);
  return h;
}

// The same with uid 0, which makes Layout choose the system directory for the record.
FakeHost Root(std::optional<std::string> home) {
  FakeHost h;
  h.euid = h.uid = 0;
  h.home = std::move(home);
  return h;
}

// --- encoding and decoding --------------------------------------------------

TEST(EncodeConfigTest, FullRecordListsEveryMemberInOrder) {
  // The comparison is byte for byte against kFullBytes, so whitespace and member order are part of
  // the contract.
  EXPECT_EQ(EncodeConfig(FullRecord()), kFullBytes);
}

TEST(EncodeConfigTest, EmptyTextsAreLeftOutButFlagsCountsAndInstantsStay) {
  EXPECT_EQ(EncodeConfig(Config{}), kEmptyBytes);

  Config c;
  c.device_id = "asset-9";  // what a disconnection keeps
  // Only the one non-empty text member appears, and it sits between registered and registered_at,
  // which shows that present members keep declaration order rather than being appended.
  EXPECT_EQ(EncodeConfig(c),
            "{\n"
            "  \"registered\": false,\n"
            "  \"device_id\": \"asset-9\",\n"
            "  \"registered_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"paused\": false,\n"
            "  \"events_today\": 0,\n"
            "  \"last_sync\": \"0001-01-01T00:00:00Z\",\n"
            "  \"collectors_running\": false\n"
            "}");
}

TEST(DecodeConfigTest, RoundTripKeepsValuesZonesAndBytes) {
  Result<Config> full = DecodeConfig(kFullBytes);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(*full, FullRecord());
  // The +02:00 suffix decodes to an offset of 2 * 3600 = 7200 seconds. The instant keeps its zone
  // instead of being normalised to UTC.
  EXPECT_EQ(full->last_sync.OffsetSeconds(), 2 * 3600);
  // Re-encoding the decoded record gives kFullBytes again. The ".5" fraction and the nine-digit
  // fraction both survive without padding or trimming.
  EXPECT_EQ(EncodeConfig(*full), kFullBytes);

  Result<Config> empty = DecodeConfig(kEmptyBytes);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, Config{});
  // The zero-instant text decodes to an instant that IsZero reports, so an unset time survives a
  // save and load.
  EXPECT_TRUE(empty->registered_at.IsZero());
  EXPECT_EQ(EncodeConfig(*empty), kEmptyBytes);
}

// Each case pairs an input that DecodeConfig must accept with the Config it must yield; members
// the input does not set keep their defaults.
TEST(DecodeConfigTest, AcceptedDocuments) {
  Config registered;
  registered.registered = true;
  registered.org_id = "o";

  Config org_a;
  org_a.org_id = "a";

  Config replaced_text;
  // The expected device name after decoding: the invalid byte is replaced by the three UTF-8 bytes
  // of U+FFFD, and the surrounding text is kept.
  replaced_text.device_name = "mac\xEF\xBF\xBD" "01";

  Config token;
  token.access_token = "t";
  token.events_today = 7;

  Config min_events;
  // INT64_MIN because the "int64 limits" case sets events_today twice and the later, negative
  // value wins.
  min_events.events_today = INT64_MIN;

  struct Case {
    std::string name;
    std::string json;
    Config want;
  };
  // Member names match without regard to case, including Unicode case folding. A top-level null or
  // a null member leaves values as they were. Unknown members are skipped whatever their shape,
  // even when they nest a known name such as "registered".
  const std::vector<Case> cases = {
      {"empty object", "{}", Config{}},
      {"blank around", " \n\t{ }\r\n ", Config{}},
      {"document null", "null", Config{}},
      {"members without case", R"({"REGISTERED": true, "Org_Id": "o"})", registered},
      // U+212A KELVIN SIGN folds to "K", U+017F LATIN SMALL LONG S to "S".
      {"unicode folding", "{\"access_to\xE2\x84\xAA" "en\": \"t\", \"event\xC5\xBF_today\": 7}",
       token},
      {"unknown members of any shape",
       R"({"extra": {"a": [1, {"registered": false}], "b": null}, "list": [[]], "registered": true,)"
       R"( "org_id": "o", "n": 1.5e300})",
       registered},
      {"null leaves a member as it was", R"({"org_id": "a", "org_id": null, "paused": null})",
       org_a},
      {"later duplicate wins", R"({"org_id": "x", "ORG_ID": "a"})", org_a},
      {"invalid UTF-8 becomes U+FFFD", "{\"device_name\": \"mac\xFF" "01\"}", replaced_text},
      {"int64 limits", R"({"events_today": 9223372036854775807, "events_today": -9223372036854775808})",
       min_events},
      {"all nulls", R"({"registered": null, "registered_at": null, "events_today": null})",
       Config{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = DecodeConfig(c.json);
    // ASSERT ends the whole test at the first case that fails to decode; SCOPED_TRACE names that
    // case in the report.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Each case pairs a rejected input with its exact error message. Any truncation, even mid-literal
// or mid-string, reports end of input. Trailing content or a trailing comma reports line and
// column. A wrong value type names the member's key and its expected type.
TEST(DecodeConfigTest, RejectedDocuments) {
  struct Case {
    std::string json;
    std::string want;
  };
  // The 120-byte prefix of kFullBytes cuts the document partway through, so it must fail the same
  // way as a bare "{".
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"   \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"registered": tr)", "unexpected end of JSON input"},
      {R"({"org_id": "abc)", "unexpected end of JSON input"},
      {std::string(kFullBytes).substr(0, 120), "unexpected end of JSON input"},
      {"{} x",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {"{\"registered\": true,}",
       "parse error at line 1, column 21: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      // The text around a bad byte can be a piece of the token: it stays out
      // of the message.
      {"{\"access_token\": \"secret\x01\"}",
       "parse error at line 1, column 25: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {R"({"registered": "true"})",
       "json: cannot unmarshal string into Go struct field Config.registered of type bool"},
      {R"({"paused": 1})",
       "json: cannot unmarshal number into Go struct field Config.paused of type bool"},
      {R"({"org_id": 5})",
       "json: cannot unmarshal number into Go struct field Config.org_id of type string"},
      {R"({"server": ["a"]})",
       "json: cannot unmarshal array into Go struct field Config.server of type string"},
      {R"({"access_token": {"v": "t"}})",
       "json: cannot unmarshal object into Go struct field Config.access_token of type string"},
      {R"({"events_today": "3"})",
       "json: cannot unmarshal string into Go struct field Config.events_today of type int64"},
      {R"({"events_today": 1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Config.events_today of type int64"},
      {R"({"events_today": 1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field Config.events_today of type int64"},
      {R"({"events_today": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "Config.events_today of type int64"},
      {R"({"events_today": -9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into Go struct field "
       "Config.events_today of type int64"},
      {R"({"events_today": 1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Config.events_today of type int64"},
      {R"({"registered_at": 5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"registered_at": -1e400})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"last_sync": {}})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"registered_at": "yesterday"})",
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time"},
      {R"({"last_sync": "2026-02-30T00:00:00Z"})",
       "parsing time \"2026-02-30T00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 "
       "time"},
      {"[]", "json: cannot unmarshal array into Go value of type config.Config"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type config.Config"},
      {"true", "json: cannot unmarshal bool into Go value of type config.Config"},
      // A type error is only reported for a document that is valid JSON.
      {R"({"paused": "no", )", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    // The trace labels each failure with the input text itself, since these cases carry no name.
    SCOPED_TRACE(c.json);
    Result<Config> got = DecodeConfig(c.json);
    // A case that unexpectedly decodes ends the test here, before error() is touched on a
    // successful result.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// The corners every reader of the system's records reads alike.
TEST(DecodeConfigTest, RecordCorners) {
  // Delegates to a shared checker in json_read_testing.h. It receives a reader that decodes a text
  // and returns org_id, plus two builders of expected messages: type_error for a wrong-typed
  // org_id, and value_error for a document that is not an object. Each builder inserts the JSON
  // kind name it is given.
  base::testing::ExpectReadsRecordCornersAlike({
      .member = "org_id",
      .read = [](std::string_view text) -> Result<std::string> {
        Result<Config> got = DecodeConfig(text);
        // The decode error passes through unchanged, so the checker compares the exact message
        // DecodeConfig produced.
        if (!got.ok()) return std::move(got).error();
        return got->org_id;
      },
      .type_error =
          [](std::string_view kind) {
            return "json: cannot unmarshal " + std::string(kind) + " into Go struct field Config.org_id of type string";
          },
      .value_error =
          [](std::string_view kind) {
            return "json: cannot unmarshal " + std::string(kind) + " into Go value of type config.Config";
          },
  });
}

// --- directory layout -------------------------------------------------------

TEST(LayoutTest, PathsFollowPrivilegeAndHome) {
  // dir is where the record, state and admin token live; user_dir is the per-user directory that
  // all legacy paths use; socket is always inside the system directory, under the prefix when one
  // is given.
  struct Case {
    std::string name;
    uid_t euid;
    std::optional<std::string> home;
    std::string root;
    std::string dir, user_dir, socket;
  };
  const std::string sys_dir = "/Library/Application Support/Qovi";
  // Root always gets the system directory, even with a home. A missing home gives the relative
  // ".qovi". A home such as "/Users//ann/./" is cleaned to "/Users/ann". The prefix moves only
  // system paths, never home-based ones, and a trailing slash on it does not double.
  const std::vector<Case> cases = {
      {"root with a home", 0, "/var/root", "", sys_dir, "/var/root/.qovi",
       sys_dir + "/qovi.sock"},
      {"root without a home", 0, std::nullopt, "", sys_dir, ".qovi", sys_dir + "/qovi.sock"},
      {"user", 501, "/Users/ann", "", "/Users/ann/.qovi", "/Users/ann/.qovi",
       sys_dir + "/qovi.sock"},
      {"user with an unclean home", 501, "/Users//ann/./", "", "/Users/ann/.qovi",
       "/Users/ann/.qovi", sys_dir + "/qovi.sock"},
      {"user without a home", 501, std::nullopt, "", ".qovi", ".qovi", sys_dir + "/qovi.sock"},
      {"root under a prefix", 0, "/h/root", "/tmp/r", "/tmp/r" + sys_dir, "/h/root/.qovi",
       "/tmp/r" + sys_dir + "/qovi.sock"},
      {"prefix with a trailing slash", 0, "/h/root", "/tmp/r/", "/tmp/r" + sys_dir,
       "/h/root/.qovi", "/tmp/r" + sys_dir + "/qovi.sock"},
      {"user under a prefix", 501, "/h/ann", "/tmp/r", "/h/ann/.qovi", "/h/ann/.qovi",
       "/tmp/r" + sys_dir + "/qovi.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.euid = c.euid;
    host.uid = 501;  // only the effective user counts
    host.home = c.home;
    // Layout keeps a reference to host rather than a copy, which the address check below confirms.
    Layout layout(host, c.root);
    EXPECT_EQ(layout.IsPrivileged(), c.euid == 0);
    EXPECT_EQ(layout.Dir(), c.dir);
    EXPECT_EQ(layout.UserDir(), c.user_dir);
    // Each derived path is a join onto Dir or UserDir, so these cases pin only those two
    // directories and the socket.
    EXPECT_EQ(layout.Path(), sys::JoinPath({c.dir, "config.json"}));
    EXPECT_EQ(layout.StateDir(), sys::JoinPath({c.dir, "state"}));
    EXPECT_EQ(layout.AdminTokenPath(), sys::JoinPath({c.dir, "admin.token"}));
    EXPECT_EQ(layout.SocketPath(), c.socket);
    EXPECT_EQ(layout.LegacyPath(), sys::JoinPath({c.user_dir, "config.json"}));
    EXPECT_EQ(layout.LegacySocketPath(), sys::JoinPath({c.user_dir, "qovi.sock"}));
    EXPECT_EQ(layout.LegacyPIDPath(), sys::JoinPath({c.user_dir, "agent.pid"}));
    // host() hands back the very object passed in, so later edits to it are seen by the layout.
    EXPECT_EQ(&layout.host(), &host);
  }
}

TEST(LayoutTest, ProductionPathsAreExact) {
  FakeHost root = Root("/var/root");
  Layout layout(root);
  EXPECT_EQ(layout.root(), "");
  EXPECT_EQ(layout.Path(), "/Library/Application Support/Qovi/config.json");
  EXPECT_EQ(layout.StateDir(), "/Library/Application Support/Qovi/state");
  EXPECT_EQ(layout.AdminTokenPath(), "/Library/Application Support/Qovi/admin.token");
  EXPECT_EQ(layout.SocketPath(), "/Library/Application Support/Qovi/qovi.sock");
  EXPECT_EQ(layout.LegacyPath(), "/var/root/.qovi/config.json");
  // With no prefix, SystemPath returns its argument unchanged.
  EXPECT_EQ(layout.SystemPath("/var/root/.qovi/config.json"), "/var/root/.qovi/config.json");
  // With prefix "/tmp/r", "/Users" becomes "/tmp/r/Users": the prefix is joined in front of the
  // absolute path.
  EXPECT_EQ(Layout(root, "/tmp/r").SystemPath("/Users"), "/tmp/r/Users");
}

// Layout caches nothing. Each call rereads euid and home from the host, so changes made after
// construction take effect immediately.
TEST(LayoutTest, ReadsTheHostAtEachCall) {
  FakeHost host = User("/Users/ann");
  Layout layout(host);
  EXPECT_EQ(layout.Dir(), "/Users/ann/.qovi");
  // Only the effective uid switches the layout to the system directory.
  host.euid = 0;
  EXPECT_EQ(layout.Dir(), "/Library/Application Support/Qovi");
  host.euid = 501;
  host.home = "/Users/bob";
  EXPECT_EQ(layout.Path(), "/Users/bob/.qovi/config.json");

  Layout copy = layout;  // a value: copies and assignments share the host
  // Assigning a layout with another root replaces the root as well.
  copy = Layout(host, "/tmp/r");
  EXPECT_EQ(copy.root(), "/tmp/r");
}

// A default Layout reflects the running process, so the expectation is computed from geteuid
// rather than fixed.
TEST(LayoutTest, DefaultIsTheRealProcess) {
  Layout layout;
  EXPECT_EQ(layout.IsPrivileged(), ::geteuid() == 0);
  EXPECT_EQ(layout.root(), "");
  EXPECT_EQ(layout.SocketPath(), "/Library/Application Support/Qovi/qovi.sock");
}

// PrepareSystemDir creates the system directory and its missing parents with mode 0755. It opens
// an existing 0700 directory up to 0755 without touching the files inside. A path blocked by a
// regular file fails with the mkdir error.
TEST(LayoutTest, PrepareSystemDirCreatesOrOpensUpTheDirectory) {
  // The home is irrelevant here because a root host never uses it for the system directory.
  FakeHost host = Root("/nonexistent");
  {
    SCOPED_TRACE("missing");
    TempDir root;
    Layout layout(host, root.path());
    ASSERT_TRUE(layout.PrepareSystemDir().ok());
    EXPECT_EQ(ModeOf(root.Join("Library/Application Support/Qovi")), 0755);
    EXPECT_EQ(ModeOf(root.Join("Library/Application Support")), 0755);
  }
  {
    SCOPED_TRACE("closed");
    TempDir root;
    root.MakeDir("Library/Application Support/Qovi", 0700);
    root.WriteFile("Library/Application Support/Qovi/admin.token", "x", 0600);
    Layout layout(host, root.path());
    ASSERT_TRUE(layout.PrepareSystemDir().ok());
    EXPECT_EQ(ModeOf(root.Join("Library/Application Support/Qovi")), 0755);
    EXPECT_EQ(ModeOf(root.Join("Library/Application Support/Qovi/admin.token")), 0600);
  }
  {
    SCOPED_TRACE("blocked by a file");
    TempDir root;
    // A regular file named Library stands where a directory is needed, so the error names that
    // path, not the deepest directory.
    root.WriteFile("Library", "");
    Status s = Layout(host, root.path()).PrepareSystemDir();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "mkdir " + root.Join("Library") + ": not a directory");
  }
}

// --- Load and Save -------------------------------------------------------------

TEST(LoadTest, MissingFileIsAnEmptyRecord) {
  TempDir tmp;
  FakeHost host = User(tmp.Join("home"));
  // A user host with a prefix: the home is already under tmp, so the record path lies there and
  // the prefix plays no part.
  Result<Config> cfg = Load(Layout(host, tmp.path()));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Absence of the record is not an error; it yields a default Config.
  EXPECT_EQ(*cfg, Config{});
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("home")));  // reading creates nothing
}

TEST(LoadTest, FileContents) {
  struct Case {
    std::string name;
    std::string content;
    bool ok;
    std::string error;
  };
  // Every decoding failure comes back with "parsing config: " in front of the DecodeConfig
  // message.
  const std::vector<Case> cases = {
      {"only braces", "{}", true, ""},
      {"saved record", kFullBytes, true, ""},
      {"empty file", "", false, "parsing config: unexpected end of JSON input"},
      {"truncated file", std::string(kFullBytes).substr(0, 60), false,
       "parsing config: unexpected end of JSON input"},
      {"wrong member type", R"({"registered": 1})", false,
       "parsing config: json: cannot unmarshal number into Go struct field Config.registered of "
       "type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakeHost host = User(tmp.Join("home"));
    tmp.WriteFile("home/.qovi/config.json", c.content, 0600);
    Result<Config> cfg = Load(Layout(host));
    if (c.ok) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message();
      // Only two cases succeed, so the content alone tells which record to expect.
      EXPECT_EQ(*cfg, c.content == "{}" ? Config{} : FullRecord());
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST(LoadTest, UnreadableFileIsAReadError) {
  TempDir tmp;
  FakeHost host = Root(std::nullopt);
  Layout layout(host, tmp.path());
  // A directory sits at the record path. Reading fails, and the message is prefixed "reading
  // config: ", which keeps read errors apart from parse errors.
  tmp.MakeDir("Library/Application Support/Qovi/config.json");
  Result<Config> cfg = Load(layout);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "reading config: read " + layout.Path() + ": is a directory");
}

// Save creates the missing home and record directories with 0700 and the file with 0600, and
// leaves no temporary file behind.
TEST(SaveTest, CreatesPrivateDirectoryAndFile) {
  TempDir tmp;
  FakeHost host = User(tmp.Join("home"));
  Layout layout(host, tmp.path());
  ASSERT_TRUE(FullRecord().Save(layout).ok());

  EXPECT_EQ(layout.Path(), tmp.Join("home/.qovi/config.json"));
  EXPECT_EQ(ModeOf(tmp.Join("home")), 0700);
  EXPECT_EQ(ModeOf(tmp.Join("home/.qovi")), 0700);
  EXPECT_EQ(ModeOf(layout.Path()), 0600);
  EXPECT_EQ(Contents(layout.Path()), kFullBytes);
  EXPECT_THAT(ListDir(layout.Dir()), ::testing::ElementsAre("config.json"));

  Result<Config> back = Load(layout);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, FullRecord());
}

// Under root, Save creates the system directory with 0700, unlike PrepareSystemDir's 0755, and
// never creates the home.
TEST(SaveTest, RootWritesTheSystemDirectoryUnderThePrefix) {
  TempDir tmp;
  FakeHost host = Root(tmp.Join("home"));
  Layout layout(host, tmp.path());
  ASSERT_TRUE(Config{}.Save(layout).ok());
  const std::string path = tmp.Join("Library/Application Support/Qovi/config.json");
  EXPECT_EQ(layout.Path(), path);
  EXPECT_EQ(Contents(path), kEmptyBytes);
  EXPECT_EQ(ModeOf(tmp.Join("Library/Application Support/Qovi")), 0700);
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("home")));
}

// When the directory and file already exist, Save writes new contents but keeps their modes (0755
// and 0644 here).
TEST(SaveTest, ExistingFileAndDirectoryKeepTheirModes) {
  TempDir tmp;
  FakeHost host = User(tmp.Join("home"));
  Layout layout(host);
  tmp.MakeDir("home/.qovi", 0755);
  tmp.WriteFile("home/.qovi/config.json", kEmptyBytes, 0644);

  ASSERT_TRUE(FullRecord().Save(layout).ok());
  EXPECT_EQ(ModeOf(layout.Dir()), 0755);
  EXPECT_EQ(ModeOf(layout.Path()), 0644);
  EXPECT_EQ(Contents(layout.Path()), kFullBytes);
  EXPECT_THAT(ListDir(layout.Dir()), ::testing::ElementsAre("config.json"));

  // Callers make the record private themselves after enrolment or adoption,
  // and a later Save keeps that.
  ASSERT_TRUE(RestrictToAdmins(layout.Path()).ok());
  ASSERT_TRUE(Config{}.Save(layout).ok());
  // After RestrictToAdmins narrows the file to 0600, the next Save carries that mode onto the
  // replacement file.
  EXPECT_EQ(ModeOf(layout.Path()), 0600);
  EXPECT_EQ(Contents(layout.Path()), kEmptyBytes);
}

TEST(SaveTest, ReplacesTheFileInsteadOfRewritingIt) {
  TempDir tmp;
  FakeHost host = User(tmp.Join("home"));
  Layout layout(host);
  // An earlier Save that died halfway left its temporary file behind.
  tmp.WriteFile("home/.qovi/config.json", kFullBytes, 0600);
  // The stale temporary file has mode 0644. The result below is still 0600, so the new file's mode
  // comes from the existing record, not from leftovers.
  tmp.WriteFile("home/.qovi/config.json.tmp", "{\"regis", 0644);
  const ino_t before = InodeOf(layout.Path());

  // A reader that opened the old record keeps reading a whole record.
  const std::string reader_link = tmp.Join("home/.qovi/old-record");
  // A hard link keeps the old inode reachable, standing in for a reader that holds the old file
  // open.
  ASSERT_EQ(::link(layout.Path().c_str(), reader_link.c_str()), 0);

  ASSERT_TRUE(Config{}.Save(layout).ok());
  // A different inode shows the record was renamed into place rather than truncated and rewritten.
  EXPECT_NE(InodeOf(layout.Path()), before);
  EXPECT_EQ(Contents(layout.Path()), kEmptyBytes);
  EXPECT_EQ(ModeOf(layout.Path()), 0600);
  EXPECT_EQ(Contents(reader_link), kFullBytes);
  // The stale ".tmp" is gone: Save overwrote it and renamed it onto config.json.
  EXPECT_THAT(ListDir(layout.Dir()), ::testing::ElementsAre("config.json", "old-record"));
}

TEST(SaveTest, Failures) {
  {
    SCOPED_TRACE("directory cannot be made");
    TempDir tmp;
    // The home is a regular file, so creating the record directory fails, and the error is
    // prefixed "creating config dir: ".
    const std::string home = tmp.WriteFile("home", "not a directory");
    FakeHost host = User(home);
    Status s = FullRecord().Save(Layout(host));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "creating config dir: mkdir " + home + ": not a directory");
  }
  {
    SCOPED_TRACE("file cannot be replaced");
    TempDir tmp;
    FakeHost host = User(tmp.Join("home"));
    Layout layout(host);
    // config.json is a non-empty directory, so the final rename of the temporary file onto it
    // fails. The test fixes only the message's prefix.
    tmp.MakeDir("home/.qovi/config.json/inside", 0700);
    Status s = FullRecord().Save(layout);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), ::testing::StartsWith("writing config: rename " +
                                                           layout.Path() + ".tmp " +
                                                           layout.Path() + ": "));
    // After the failed rename, no ".tmp" file remains in the directory.
    EXPECT_THAT(ListDir(layout.Dir()), ::testing::ElementsAre("config.json"));
  }
  struct Case {
    std::string name;
    Config cfg;
    std::string error;
  };
  Config year_10000 = FullRecord();
  year_10000.registered_at = base::Instant::FromCivil(10000, 1, 1, 0, 0, 0, 0, 0);
  Config year_minus_1 = FullRecord();
  year_minus_1.last_sync = base::Instant::FromCivil(-1, 12, 31, 0, 0, 0, 0, 0);
  Config wide_zone = FullRecord();
  // An offset of 24 * 3600 = 86400 seconds is 24 hours, one past the largest encodable zone hour
  // of 23.
  wide_zone.last_sync = base::Instant::FromUnix(1700000000, 0, 24 * 3600);
  const std::vector<Case> cases = {
      {"year after 9999", year_10000,
       "marshaling config: json: error calling MarshalJSON for type time.Time: "
       "Time.MarshalJSON: year outside of range [0,9999]"},
      {"year before 0", year_minus_1,
       "marshaling config: json: error calling MarshalJSON for type time.Time: "
       "Time.MarshalJSON: year outside of range [0,9999]"},
      {"zone of a whole day", wide_zone,
       "marshaling config: json: error calling MarshalJSON for type time.Time: "
       "Time.MarshalJSON: timezone hour outside of range [0,23]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakeHost host = User(tmp.Join("home"));
    Layout layout(host);
    tmp.WriteFile("home/.qovi/config.json", kEmptyBytes, 0600);
    Status s = c.cfg.Save(layout);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    // Encoding fails before anything is written, so the existing record and its directory stay
    // exactly as they were.
    EXPECT_EQ(Contents(layout.Path()), kEmptyBytes);  // the old record stays readable
    EXPECT_THAT(ListDir(layout.Dir()), ::testing::ElementsAre("config.json"));
  }
}

// --- helpers ------------------------------------------------------------------

TEST(ModeTest, RestrictAndAllow) {
  TempDir tmp;
  const std::string path = tmp.WriteFile("qovi.sock", "", 0644);
  // AllowLocalUsers sets 0666 and RestrictToAdmins sets 0600, each replacing whatever mode the
  // path had.
  ASSERT_TRUE(AllowLocalUsers(path).ok());
  EXPECT_EQ(ModeOf(path), 0666);
  ASSERT_TRUE(RestrictToAdmins(path).ok());
  EXPECT_EQ(ModeOf(path), 0600);

  const std::string missing = tmp.Join("missing");
  // Both helpers report a missing path the same way, as the chmod error with the path.
  for (Status s : {RestrictToAdmins(missing), AllowLocalUsers(missing)}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "chmod " + missing + ": no such file or directory");
  }
}

// DeviceName returns the host name, or "unknown" when the name cannot be read or is empty.
TEST(DeviceNameTest, HostNameOrUnknown) {
  struct Case {
    std::optional<std::string> hostname;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Anns-MacBook-Pro.local", "Anns-MacBook-Pro.local"},
      {std::nullopt, "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    // An unreadable host name is labelled "<unreadable>" in the trace, since std::nullopt has no
    // text.
    SCOPED_TRACE(c.hostname.value_or("<unreadable>"));
    FakeHost host;
    host.hostname = c.hostname;
    EXPECT_EQ(DeviceName(host), c.want);
  }
}

// Build-time settings: platform and version are fixed strings, and the ingest and metrics URLs are
// BaseURL with a fixed suffix appended.
TEST(BuildTest, PlatformAndBuildSettings) {
  EXPECT_EQ(OSInfo(), "darwin/amd64");
  EXPECT_EQ(Version(), "2.6.1");
  EXPECT_FALSE(BaseURL().empty());
  EXPECT_EQ(IngestURL(), BaseURL() + "/qovi-ingest");
  EXPECT_EQ(MetricsURL(), BaseURL() + "/qovi-metrics");
  EXPECT_FALSE(ServiceDisplayName().empty());
}

}  // namespace
}  // namespace qovi::config
