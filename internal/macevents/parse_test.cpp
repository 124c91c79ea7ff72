/*
 * Tests ParseLine by feeding it recorded logger lines and hand-built JSON lines, then re-encoding
 * each resulting document to nlohmann JSON and comparing whole groups or single fields. The
 * fixture builds a ParseEnv from a counting fake host (behind a UserNames cache) and a fake clock,
 * so tests can check both how many user-name lookups reach the host and the fallback time.
 * Recorded files are read from test data beside this source. Inline tables cover event IDs,
 * choosing the exec parent, command lines, authentication outcomes, flattening depth and skipped
 * names, decoder depth, wide objects and non-UTF-8 bytes. Each case is wrapped in SCOPED_TRACE so
 * a failure names its case.
 */
#include "internal/macevents/parse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/testkit/documents.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fake_host.h"
#include "internal/testkit/small_stack.h"
#include "internal/testkit/testdata.h"

namespace qovi::macevents {
namespace {

using nlohmann::json;

// Every ParseLine call and every expected ID use this device, so an expected ID matches a produced
// one only when the sequence texts match.
constexpr char kDevice[] = "dev-1";

// Counts the lookups that reach the user database.
class CountingHost final : public sys::Host {
 public:
  // Only uids 0 and 501 resolve; any other uid yields nullopt, which the cache keeps as an empty
  // name, so "process.user.name" is then absent (see ProcessFields, uid 12345).
  std::map<uid_t, std::string> users{{0, "root"}, {501, "user"}};
  // Mutable because UserName is const; it counts the calls per uid that get past the UserNames
  // cache, so tests can prove that repeats are answered from the cache.
  mutable std::map<uid_t, int> lookups;
  uid_t EffectiveUid() const override { return 0; }
  uid_t RealUid() const override { return 0; }
  std::optional<std::string> UserName(uid_t uid) const override {
    ++lookups[uid];
    auto it = users.find(uid);
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> HomeDir() const override { return std::nullopt; }
  std::optional<std::string> HostName() const override { return std::nullopt; }
  Result<std::string> ExecutablePath() const override { return Error("none"); }
};

class ParseLineTest : public ::testing::Test {
 protected:
  // Returns nullopt when ParseLine refuses the line; otherwise the document is re-encoded and
  // parsed as JSON, so expectations compare JSON values, and fields that were never set are simply
  // absent, which tests check with contains().
  std::optional<json> Parse(std::string_view line) {
    std::optional<telemetry::Doc> doc = ParseLine(line, kDevice, env_);
    if (!doc.has_value()) return std::nullopt;
    return json::parse(testkit::EncodeDoc(*doc));
  }
  // The one line of a recorded file.
  json Recorded(const std::string& name) {
    // TrimSpace drops the file's trailing newline; the text must be a single line, since trailing
    // text after the object makes ParseLine refuse it (see NoDocument).
    std::string text = testkit::ReadTestdata(__FILE__, name);
    std::optional<json> doc = Parse(base::TrimSpace(text));
    // EXPECT rather than ASSERT, so a bad file reports its name and the test goes on with a null
    // JSON whose comparisons then fail.
    EXPECT_TRUE(doc.has_value()) << name;
    return doc.value_or(json());
  }
  // The sequence is the text ParseLine builds: the sequence number, a colon and the time as
  // written, or the time, a colon and the audit-token pid.
  static std::string Id(const std::string& sequence) { return telemetry::EventID(kDevice, "esf", sequence); }

  // Declaration order matters: names_ is built from host_, and env_ takes the addresses of names_
  // and clock_, so both must be declared before env_.
  CountingHost host_;
  UserNames names_{host_};
  testkit::FakeClock clock_;
  ParseEnv env_{&names_, &clock_};
};

// The caller's pid equals the target's own, so the caller only fills "previous"; "parent" holds
// just the pid taken from the target's ppid.
TEST_F(ParseLineTest, RecordedExec) {
  json doc = Recorded("xprules-exec-1.ndjson");
  json want = json::parse(R"J({
    "@timestamp": "2023-07-24T12:12:25.692868256Z",
    "event": {"kind": "event", "dataset": "qovi.macos.esf", "module": "qovi", "action": "exec",
              "category": ["process"], "type": ["start"]},
    "esf": {"event_type": 9},
    "process": {
      "executable": "/usr/libexec/xpcproxy", "name": "xpcproxy", "pid": 7988,
      "user": {"id": "0", "name": "root"}, "real_user": {"id": "0"},
      "code_signature": {"signing_id": "com.apple.xpc.proxy", "exists": true, "platform_binary": true},
      "parent": {"pid": 1},
      "previous": {"executable": "/sbin/launchd"},
      "args": ["xpcproxy", "com.apple.bluetoothd"],
      "command_line": "xpcproxy com.apple.bluetoothd",
      "working_directory": "/"
    }
  })J");
  // Sequence 291 joined by a colon to the line's time text exactly as written.
  want["event"]["id"] = Id("291:2023-07-24T12:12:25.692868256Z");
  EXPECT_EQ(doc, want) << doc.dump(2);
}

// Six exec lines from two captures, checked field by field in file order against the table below.
TEST_F(ParseLineTest, RecordedExecLinesAsTheLoggerWritesThem) {
  struct Want {
    std::string sequence, executable, command_line, cwd, previous, user;
    int64_t pid, ppid;
    size_t args;
  };
  // The second and third entries are identical because one event appears twice in the capture;
  // EventIdsOfSeparateCapturesDiffer relies on that duplicate.
  const std::vector<Want> wants = {
      {"9:2024-03-11T13:01:03.005410953Z", "/usr/bin/dscl", "dscl . authonly user 123", "/Users/user/Desktop", "/bin/bash", "user", 3254, 3253, 5},
      {"59:2024-03-15T09:49:02.264540973Z", "/bin/sh", "/bin/sh -c sw_vers -productName", "/Users/user/Desktop",
       "/Library/Developer/CommandLineTools/Library/Frameworks/Python3.framework/Versions/3.9/Resources/Python.app/"
       "Contents/MacOS/Python",
       "user", 2529, 2513, 3},
      {"59:2024-03-15T09:49:02.264540973Z", "/bin/sh", "/bin/sh -c sw_vers -productName", "/Users/user/Desktop",
       "/Library/Developer/CommandLineTools/Library/Frameworks/Python3.framework/Versions/3.9/Resources/Python.app/"
       "Contents/MacOS/Python",
       "user", 2529, 2513, 3},
      {"108:2024-03-15T09:49:02.383186209Z", "/usr/sbin/system_profiler",
       "/usr/sbin/system_profiler -nospawn -xml SPHardwareDataType -detailLevel full", "/Users/user/Desktop",
       "/usr/sbin/system_profiler", "user", 2543, 2542, 6},
      {"114:2024-03-15T09:49:02.451205926Z", "/usr/sbin/system_profiler",
       "/usr/sbin/system_profiler -nospawn -xml SPNetworkDataType -detailLevel full", "/Users/user/Desktop",
       "/usr/sbin/system_profiler", "user", 2545, 2544, 6},
      {"41:2024-03-15T09:49:02.101046313Z", "/usr/sbin/system_profiler", "/usr/sbin/system_profiler -nospawn -xml SPUSBDataType -detailLevel full",
       "/Users/user/Desktop", "/usr/sbin/system_profiler", "user", 2524, 2523, 6},
  };
  std::vector<std::string> lines;
  for (const char* name : {"xprules-exec-dscl.ndjson", "xprules-exec-system_profiler.ndjson"}) {
    const std::string text = testkit::ReadTestdata(__FILE__, name);
    for (std::string_view l : base::Split(base::TrimSpace(text), "\n")) lines.emplace_back(l);
  }
  // ASSERT so that the index below never runs past wants.
  ASSERT_EQ(lines.size(), wants.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const Want& w = wants[i];
    SCOPED_TRACE(w.command_line);
    std::optional<json> doc = Parse(lines[i]);
    ASSERT_TRUE(doc.has_value());
    const json& p = (*doc)["process"];
    EXPECT_EQ((*doc)["event"]["id"], Id(w.sequence));
    EXPECT_EQ(p["executable"], w.executable);
    EXPECT_EQ(p["command_line"], w.command_line);
    EXPECT_EQ(p["args"].size(), w.args);
    EXPECT_EQ(p["working_directory"], w.cwd);
    // In every recorded line the caller is the target before its exec, so "previous" holds only
    // its executable and "parent" only the ppid.
    EXPECT_EQ(p["previous"], (json{{"executable", w.previous}}));
    EXPECT_EQ(p["pid"], w.pid);
    EXPECT_EQ(p["parent"], (json{{"pid", w.ppid}}));
    // All six lines run as euid 501, which the fake host names "user".
    EXPECT_EQ(p["user"], (json{{"id", "501"}, {"name", w.user}}));
    EXPECT_FALSE(p["code_signature"].contains("team_id"));  // null in the logger's output
  }
  // One lookup per user ID for all six lines.
  EXPECT_EQ(host_.lookups, (std::map<uid_t, int>{{501, 1}}));
}

// Depth counts member names below the event object: "success" and "type" are at 1, "od" at 2, its
// members at 3, and the instigator's scalars at 4.
TEST_F(ParseLineTest, RecordedAuthenticationFlattensFourNamesDeep) {
  json doc = Recorded("xprules-authentication-od-sshd.ndjson");
  EXPECT_EQ(doc["event"]["action"], "authentication");
  EXPECT_EQ(doc["event"]["category"], json({"authentication"}));
  EXPECT_EQ(doc["event"]["outcome"], "success");
  EXPECT_EQ(doc["event"]["id"], Id("0:2023-07-24T16:46:39.706813541Z"));  // a sequence number of 0 is still one
  EXPECT_EQ(doc["esf"]["event_type"], 111);
  EXPECT_EQ(doc["process"]["executable"], "/usr/libexec/opendirectoryd");
  EXPECT_EQ(doc["process"]["pid"], 117);
  EXPECT_EQ(doc["process"]["parent"], json({{"pid", 1}}));
  // Scalars up to four names below the event object; the instigator's
  // executable path is five, its tokens' members five, its own token skipped.
  json instigator = json::parse(R"J({
    "signing_id": "com.apple.sshd", "codesigning_flags": 570522385, "ppid": 12375,
    "start_time": "2023-07-24T16:45:32.960484Z", "is_platform_binary": true, "group_id": 12375,
    "is_es_client": false, "session_id": 12375, "original_ppid": 12375,
    "cdhash": "7F5C5E50AD1A8C11F4ACFD6331376B9307DC9302", "team_id": 1
  })J");
  json want = {{"success", true},
               {"type", 0},
               {"data",
                {{"od",
                  {{"node_name", "/Local/Default"},
                   {"record_type", "Users"},
                   {"record_name", "user"},
                   {"db_path", "/var/db/dslocal/nodes//Default"},
                   {"instigator", instigator}}}}}};
  EXPECT_EQ(doc["esf"]["event"]["authentication"], want) << doc["esf"].dump(2);
}

TEST_F(ParseLineTest, RecordedLaunchItemKeepsNoStatOrToken) {
  json doc = Recorded("xprules-btm_launch_item_add.ndjson");
  EXPECT_EQ(doc["event"]["category"], json({"configuration"}));
  EXPECT_FALSE(doc["event"].contains("outcome"));
  const json& ev = doc["esf"]["event"]["btm_launch_item_add"];
  EXPECT_EQ(ev["item"], json::parse(R"J({"legacy": false, "managed": false,
      "item_url": "file:///System/Applications/App%20Store.app/", "item_type": 1, "uid": 501})J"));
  const json& instigator = ev["instigator"];
  EXPECT_EQ(instigator["executable"],
            json({{"path", "/System/Library/ExtensionKit/Extensions/LoginItems.appex/Contents/MacOS/LoginItems"},
                  {"path_truncated", false}}));
  // Dropped by name, even though it sits three names down; Skipped is checked at every level.
  EXPECT_FALSE(instigator.contains("audit_token"));
  EXPECT_EQ(instigator["parent_audit_token"]["pid"], 1);  // another name: kept
  EXPECT_EQ(instigator["responsible_audit_token"]["euid"], 501);
  // flatten's default case ignores null, so a null member leaves no field.
  EXPECT_FALSE(ev.contains("app"));  // null
  // The name is the part of the line process's executable path after its last slash.
  EXPECT_EQ(doc["process"]["name"], "backgroundtaskmanagementd");
  EXPECT_EQ(doc["process"]["pid"], 279);
}

// Login and malware lines; only authentication types set "outcome", so the malware case has none.
TEST_F(ParseLineTest, RecordedLoginsAndMalware) {
  struct Case {
    std::string file;
    json event;  // the "event" group beyond kind, dataset, module and id
    json flattened;
  };
  const Case cases[] = {
      {"xprules-login_login-success.ndjson",
       {{"action", "login_login"}, {"category", {"authentication"}}, {"outcome", "success"}},
       {{"success", true}, {"username", "user"}, {"uid", 501}}},
      {"xprules-openssh_login-success.ndjson",
       {{"action", "openssh_login"}, {"category", {"authentication"}}, {"outcome", "success"}},
       {{"success", true},
        {"username", "user"},
        {"uid", 501},
        {"result_type", 2},
        {"source_address", "192.168.163.1"},
        {"source_address_type", 1}}},
      {"xprules-xp_malware_detected.ndjson",
       {{"action", "xp_malware_detected"}, {"category", {"malware"}}},
       {{"incident_identifier", "1C7B2EB2-9BF3-4E08-8CDA-6B1BBCE10CD9"},
        {"malware_identifier", "MACOS.60a3d68"},
        {"detected_path", "/Volumes/AdobeFlashPlayer/AdobeFlashPlayer_567.app"},
        {"signature_version", "2169"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    json doc = Recorded(c.file);
    json event = doc["event"];
    // These four members are removed because they are the same for every type (kind, dataset,
    // module) or derived (id), leaving what the type decides.
    for (const char* k : {"kind", "dataset", "module", "id"}) event.erase(k);
    EXPECT_EQ(event, c.event);
    // The action is the single key of the line's "event" object, so it also names the flattened
    // group.
    EXPECT_EQ(doc["esf"]["event"][c.event["action"].get<std::string>()], c.flattened);
    EXPECT_TRUE(doc["process"].contains("executable"));
  }
}

// Lines that are not one logger event.
TEST_F(ParseLineTest, NoDocument) {
  // Each line fails a different check: JSON decoding ("not json", empty, trailing text), a root
  // that is not an object ([1,2], null), a missing "event", an "event" with zero or two members,
  // and an "event" that is not an object.
  for (const char* line : {
           "not json",
           "",
           "[1,2]",
           "null",
           R"({"time":"2026-01-01T00:00:00Z"})",
           R"({"event":{}})",
           R"({"event":{"exec":{},"su":{}}})",
           R"({"event":"exec"})",
           R"({"event":{"exec":{}}} trailing)",
       }) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseLine(line, kDevice, env_).has_value());
  }
}

// The sequence number is read as text (numbers in plain decimal, booleans as words, an object's
// "data"), then a colon and the time. An empty result (missing, null or "") switches to the time,
// a colon and the pid in the audit token only, so a top-level "pid" gives "time:" and the text "x"
// is kept as is.
TEST_F(ParseLineTest, EventIdFromTheSequenceOrTimeAndPid) {
  struct Case {
    std::string members;
    std::string sequence;
  };
  const Case cases[] = {
      {R"("global_seq_num":42,"time":"2024-03-11T13:01:03.005410953Z")", "42:2024-03-11T13:01:03.005410953Z"},
      {R"("global_seq_num":42)", "42:"},
      {R"("global_seq_num":"7a","time":"t")", "7a:t"},
      {R"("global_seq_num":1.5)", "1.5:"},
      {R"("global_seq_num":1e21)", "1000000000000000000000:"},
      {R"("global_seq_num":true)", "true:"},
      {R"("global_seq_num":{"data":"d1"})", "d1:"},
      {R"("time":"2024-03-11T13:01:03Z","process":{"audit_token":{"pid":3254}})", "2024-03-11T13:01:03Z:3254"},
      {R"("time":"2024-03-11T13:01:03Z","process":{"pid":3254})", "2024-03-11T13:01:03Z:"},
      {R"("global_seq_num":"","time":"t","process":{"audit_token":{"pid":"x"}})", "t:x"},
      {R"("global_seq_num":null)", ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The event is an empty "su" object, so only the appended root members vary between cases.
    std::optional<json> doc = Parse(R"({"event":{"su":{}},)" + c.members + "}");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["event"]["id"], Id(c.sequence));
  }
}

// Parses every recorded line and checks that equal IDs only ever come from byte-equal lines.
TEST_F(ParseLineTest, EventIdsOfSeparateCapturesDiffer) {
  // The logger numbers each run's events from 0: separate captures share
  // sequence numbers (0 twice, 59 and 9 beside others), but never an id; the
  // one event recorded twice keeps its id.
  const char* const files[] = {"xprules-authentication-od-sshd.ndjson", "xprules-btm_launch_item_add.ndjson",
                               "xprules-exec-1.ndjson",                 "xprules-exec-dscl.ndjson",
                               "xprules-exec-system_profiler.ndjson",   "xprules-login_login-success.ndjson",
                               "xprules-openssh_login-success.ndjson",  "xprules-xp_malware_detected.ndjson"};
  std::map<std::string, std::string> line_of_id;
  std::map<std::string, int> sequences;
  size_t lines = 0;
  for (const char* name : files) {
    const std::string text = testkit::ReadTestdata(__FILE__, name);
    for (std::string_view l : base::Split(base::TrimSpace(text), "\n")) {
      SCOPED_TRACE(std::string(name) + ": " + std::string(l.substr(0, 60)));
      ++lines;
      std::optional<json> doc = Parse(l);
      ASSERT_TRUE(doc.has_value());
      // Sequence numbers are counted by their JSON text, so a number and a text with the same
      // digits would be counted apart.
      ++sequences[json::parse(l)["global_seq_num"].dump()];
      const std::string id = (*doc)["event"]["id"];
      // emplace reports a repeated ID as not fresh, which is accepted only when the stored line is
      // the same text.
      auto [it, fresh] = line_of_id.emplace(id, std::string(l));
      EXPECT_TRUE(fresh || it->second == l) << "two events share the id " << id;
    }
  }
  // 12 lines: five in the system_profiler capture and one in each of the other seven files.
  EXPECT_EQ(lines, 12u);
  EXPECT_EQ(line_of_id.size(), 11u);  // the twice-recorded line once
  EXPECT_EQ(sequences["0"], 2);       // two captures' first events
  EXPECT_EQ(sequences["59"], 2);      // the same event, twice
}

// The caller fills "process.parent" only when its pid equals the target's ppid and differs from
// the target's pid; in every other case its executable goes to "process.previous".
TEST_F(ParseLineTest, ExecParentFieldsComeOnlyFromTheParent) {
  struct Case {
    const char* name;
    std::string line;
    json process;  // the fields of "process" that name its parent or its image before the exec
  };
  // Builds a line whose root "process" is the caller and whose event.exec.target is the target.
  auto exec = [](const std::string& caller, const std::string& target) {
    return R"({"event":{"exec":{"target":)" + target + R"(}},"process":)" + caller + "}";
  };
  // The signing_id gives the parent a code_signature group only when the caller is chosen as the
  // parent.
  const std::string launchd = R"("executable":{"path":"/sbin/launchd"},"signing_id":"com.apple.xpc.launchd")";
  auto recorded = [](const std::string& name, size_t at) {
    std::string text = testkit::ReadTestdata(__FILE__, name);
    return std::string(base::Split(base::TrimSpace(text), "\n").at(at));
  };
  // Traced: no caller pid, or caller pid equal to the target's pid (5 and 5), or no ppid to
  // compare with, all fall back to "previous"; with no caller at all, the empty executable text
  // leaves no "previous" field.
  const Case cases[] = {
      // In every recorded exec the caller is the target's own pid.
      {"recorded launchd spawn", recorded("xprules-exec-1.ndjson", 0),
       {{"parent", {{"pid", 1}}}, {"previous", {{"executable", "/sbin/launchd"}}}}},
      {"recorded bash exec", recorded("xprules-exec-dscl.ndjson", 0),
       {{"parent", {{"pid", 3253}}}, {"previous", {{"executable", "/bin/bash"}}}}},
      {"recorded system_profiler re-exec", recorded("xprules-exec-system_profiler.ndjson", 2),
       {{"parent", {{"pid", 2542}}}, {"previous", {{"executable", "/usr/sbin/system_profiler"}}}}},
      {"caller is the parent",
       exec(R"({"audit_token":{"pid":1},)" + launchd + "}",
            R"({"audit_token":{"pid":70},"ppid":1,"executable":{"path":"/bin/ls"}})"),
       {{"parent",
         {{"pid", 1},
          {"executable", "/sbin/launchd"},
          {"name", "launchd"},
          {"code_signature", {{"signing_id", "com.apple.xpc.launchd"}, {"exists", true}}}}}}},
      {"caller named by its own pid member",
       exec(R"({"pid":1,)" + launchd + "}", R"({"pid":70,"ppid":1,"executable":{"path":"/bin/ls"}})"),
       {{"parent",
         {{"pid", 1},
          {"executable", "/sbin/launchd"},
          {"name", "launchd"},
          {"code_signature", {{"signing_id", "com.apple.xpc.launchd"}, {"exists", true}}}}}}},
      {"caller without a pid",
       exec("{" + launchd + "}", R"({"audit_token":{"pid":70},"ppid":1,"executable":{"path":"/bin/ls"}})"),
       {{"parent", {{"pid", 1}}}, {"previous", {{"executable", "/sbin/launchd"}}}}},
      {"its own parent (pid equals ppid)",
       exec(R"({"audit_token":{"pid":5},)" + launchd + "}",
            R"({"audit_token":{"pid":5},"ppid":5,"executable":{"path":"/bin/ls"}})"),
       {{"parent", {{"pid", 5}}}, {"previous", {{"executable", "/sbin/launchd"}}}}},
      {"target without a ppid",
       exec(R"({"audit_token":{"pid":1},)" + launchd + "}", R"({"audit_token":{"pid":70}})"),
       {{"previous", {{"executable", "/sbin/launchd"}}}}},
      {"no caller", R"({"event":{"exec":{"target":{"audit_token":{"pid":70},"ppid":1}}}})", {{"parent", {{"pid", 1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json> doc = Parse(c.line);
    ASSERT_TRUE(doc.has_value());
    // Only "parent" and "previous" are collected, so the other process fields cannot affect the
    // comparison.
    json got = json::object();
    for (const char* key : {"parent", "previous"}) {
      if ((*doc)["process"].contains(key)) got[key] = (*doc)["process"][key];
    }
    EXPECT_EQ(got, c.process);
  }
}

// A time that parses as RFC 3339 is used (an offset is converted to UTC); a space instead of "T",
// or a bare number, fails to parse and the fake clock's now is used.
TEST_F(ParseLineTest, TimeOfTheLineOrNow) {
  struct Case {
    std::string time;
    std::string want;
  };
  const Case cases[] = {
      {R"("2023-07-24T12:12:25.692868256Z")", "2023-07-24T12:12:25.692868256Z"},
      {R"("2023-07-24T14:12:25.5+02:00")", "2023-07-24T12:12:25.5Z"},
      {R"("2023-07-24 12:12:25")", "2026-01-01T00:00:00Z"},  // the fake clock's now
      {"1690200745", "2026-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    std::optional<json> doc = Parse(R"({"event":{"su":{}},"time":)" + c.time + "}");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["@timestamp"], c.want);
  }
}

// Non-empty args are stored and joined with spaces; empty or missing args fall back to the
// target's path, and with no path the empty text leaves no command line.
TEST_F(ParseLineTest, ExecCommandLine) {
  struct Case {
    std::string exec;
    json args;          // null: none
    json command_line;  // null: none
  };
  const Case cases[] = {
      {R"({"args":["ls","-l"],"target":{"executable":{"path":"/bin/ls"}}})", {"ls", "-l"}, "ls -l"},
      {R"({"args":[],"target":{"executable":{"path":"/bin/ls"}}})", nullptr, "/bin/ls"},
      {R"({"args":[],"target":{}})", nullptr, nullptr},
      {R"({"target":{"executable":{"path":"/bin/ls"}}})", nullptr, "/bin/ls"},
      // Each argument through the text reader.
      {R"({"args":["kill",9,true,null]})", {"kill", "9", "true", ""}, "kill 9 true "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    std::optional<json> doc = Parse(R"({"event":{"exec":)" + c.exec + "}}");
    ASSERT_TRUE(doc.has_value());
    const json& p = (*doc)["process"];
    EXPECT_EQ(p.contains("args") ? p["args"] : json(), c.args);
    EXPECT_EQ(p.contains("command_line") ? p["command_line"] : json(), c.command_line);
    EXPECT_EQ((*doc)["event"]["type"], json({"start"}));
  }
}

// An outcome comes only from a boolean "success" in one of the authentication types; the text
// "true" does not count.
TEST_F(ParseLineTest, AuthenticationOutcome) {
  struct Case {
    std::string line;
    json outcome;  // null: none
  };
  const Case cases[] = {
      {R"({"event":{"openssh_login":{"success":false}}})", "failure"},
      {R"({"event":{"sudo":{"success":true}}})", "success"},
      {R"({"event":{"su":{"success":"true"}}})", nullptr},
      {R"({"event":{"login_login":{}}})", nullptr},
      {R"({"event":{"tcc_modify":{"success":true}}})", nullptr},  // not an authentication
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<json> doc = Parse(c.line);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ((*doc)["event"].contains("outcome") ? (*doc)["event"]["outcome"] : json(), c.outcome);
  }
}

// No tcc_modify output was recorded; this one has the members that matter.
TEST_F(ParseLineTest, FlatteningSkipsMetadataListsAndDeepValues) {
  // Traced: the top-level "reserved" and "stat", the instigator's audit_token and its executable's
  // stat are dropped by name; a.b.c sits four names down and is kept, d.e is five and is dropped;
  // the lists, the null and the empty text leave no field.
  std::optional<telemetry::Doc> doc = ParseLine(R"J({"event":{"tcc_modify":{
      "service":"kTCCServiceSystemPolicyAllFiles","identity":"com.example.tool","right":2,"reason":0.5,
      "reserved":"x","stat":{"st_size":1},
      "instigator":{"audit_token":{"pid":1},"executable":{"path":"/usr/bin/tool","stat":{"st_mode":1}},
                    "a":{"b":{"c":"four","d":{"e":"five"}}},"tags":["p","q"],"empty":"","none":null},
      "list":[{"x":1}]}},"event_type":131})J",
                                                kDevice, env_);
  ASSERT_TRUE(doc.has_value());
  std::string encoded;
  // EncodeCompact returns a status; ASSERT stops the test before it parses an unfilled string.
  ASSERT_TRUE(doc->EncodeCompact(&encoded).ok());
  json want = json::parse(R"J({"service":"kTCCServiceSystemPolicyAllFiles","identity":"com.example.tool",
      "right":2,"reason":0.5,"instigator":{"executable":{"path":"/usr/bin/tool"},"a":{"b":{"c":"four"}}}})J");
  EXPECT_EQ(json::parse(encoded)["esf"]["event"]["tcc_modify"], want);
  EXPECT_EQ(json::parse(encoded)["event"]["category"], json({"configuration"}));
  // Numbers of the event object stay floating point; the event type and the
  // IDs are integers.
  EXPECT_EQ(doc->Get("esf.event.tcc_modify.right")->kind(), telemetry::Value::Kind::kDouble);
  EXPECT_EQ(doc->Get("esf.event_type")->kind(), telemetry::Value::Kind::kInt);
}

// Any local user shapes what the logger writes. A line nested as deep as the
// decoder reads still parses, one level deeper (or a line of nothing but
// brackets, up to the longest line the reader takes) gives no document, and
// neither recurses once per level: they run on a thread with the stack a
// macOS daemon's secondary threads get.
TEST_F(ParseLineTest, DeepLinesToTheDecodersDepth) {
  // Opening brackets followed by as many closing ones, giving an array nested that many levels
  // deep.
  auto nested = [](int levels) {  // levels arrays, the innermost empty
    return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
  };
  const int kMax = base::kPeerMaxDepth;
  // The root, "event", the event object and "a" are four levels.
  auto line = [&](int levels) {
    // The root, "event" and "tcc_modify" objects are three levels, so levels - 3 arrays under
    // "deep" make the whole line exactly levels deep; "deep" is a list, so flatten leaves it out.
    return R"({"event":{"tcc_modify":{"service":"s","a":{"b":{"c":"four"}},"deep":)" + nested(levels - 3) + "}}}";
  };
  const struct {
    const char* name;
    std::string line;
    bool parses;
  } cases[] = {
      {"at the limit", line(kMax), true},
      {"one deeper", line(kMax + 1), false},
      {"8 MiB of brackets", std::string(8 << 20, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<telemetry::Doc> doc;
    // Runs on a thread with a secondary thread's stack size, so recursion once per level would
    // exhaust the stack instead of passing unnoticed.
    testkit::RunOnStack(testkit::kSecondaryThreadStack, [&] { doc = ParseLine(c.line, kDevice, env_); });
    ASSERT_EQ(doc.has_value(), c.parses);
    if (!c.parses) continue;
    EXPECT_EQ(doc->String("esf.event.tcc_modify.service"), "s");
    EXPECT_EQ(doc->String("esf.event.tcc_modify.a.b.c"), "four");
    EXPECT_FALSE(doc->Has("esf.event.tcc_modify.deep"));
  }
}

// An event object of many members: each member is a field, and of members
// with one name the last one's value is kept.
TEST_F(ParseLineTest, WideEventObject) {
  // 20000 distinct members and then two more copies of "m7"; the last copy's value wins and the
  // member count stays 20000.
  constexpr int kMembers = 20000;
  std::string line = R"({"event":{"tcc_modify":{)";
  for (int i = 0; i < kMembers; ++i) line += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  line += R"("m7":"again","m7":"last"}}})";
  std::optional<telemetry::Doc> doc = ParseLine(line, kDevice, env_);
  ASSERT_TRUE(doc.has_value());
  const telemetry::Value* event = doc->Get("esf.event.tcc_modify");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->members().size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(doc->String("esf.event.tcc_modify.m7"), "last");
  // Numbers below the event object are stored as doubles.
  EXPECT_EQ(doc->Get("esf.event.tcc_modify.m19999")->double_value(), 19999);
}

// Traced: the token pid 42 beats the top-level 7; "77" as text parses, "x" does not, so there is
// no parent; 77.9 truncates to 77; a path with no slash, or one ending in a slash, gives no name;
// an empty signing_id and a non-boolean "yes" add nothing; null or 5 leave every field empty, so
// there is no process group.
TEST_F(ParseLineTest, ProcessFields) {
  struct Case {
    std::string process;
    json want;  // the "process" group
  };
  const Case cases[] = {
      {R"({"audit_token":{"pid":42,"euid":501,"ruid":0},"pid":7,"ppid":1})",
       {{"pid", 42}, {"parent", {{"pid", 1}}}, {"user", {{"id", "501"}, {"name", "user"}}}, {"real_user", {{"id", "0"}}}}},
      // The pid outside the token when the token has none; numbers in text.
      {R"({"pid":"77","ppid":"x","audit_token":{"euid":"12345"}})", {{"pid", 77}, {"user", {{"id", "12345"}}}}},
      {R"({"pid":77.9})", {{"pid", 77}}},
      {R"({"executable":{"path":"launchd"},"signing_id":"","team_id":"ABCDE12345","is_platform_binary":"yes"})",
       {{"executable", "launchd"}, {"code_signature", {{"team_id", "ABCDE12345"}}}}},
      {R"({"executable":{"path":"/Applications/A.app/"},"is_platform_binary":false})",
       {{"executable", "/Applications/A.app/"}, {"code_signature", {{"platform_binary", false}}}}},
      {R"(null)", nullptr},
      {R"(5)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process);
    std::optional<json> doc = Parse(R"({"event":{"su":{}},"process":)" + c.process + "}");
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->contains("process") ? (*doc)["process"] : json(), c.want);
  }
  // A failed lookup is kept as an empty name and not repeated.
  EXPECT_EQ(host_.lookups, (std::map<uid_t, int>{{501, 1}, {12345, 1}}));
  // The same uid again is answered from the cache, so its count stays at 1.
  ASSERT_TRUE(Parse(R"({"event":{"su":{}},"process":{"audit_token":{"euid":12345}}})").has_value());
  EXPECT_EQ(host_.lookups[12345], 1);
}

TEST_F(ParseLineTest, BytesThatAreNotUtf8AreReplaced) {
  // Each of the two invalid bytes becomes one U+FFFD (EF BF BD), and the name is taken from the
  // already-replaced path.
  std::optional<json> doc = Parse("{\"event\":{\"exec\":{\"target\":{\"executable\":{\"path\":\"/tmp/a\xff\xfe\"}}}}}");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["process"]["executable"], "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*doc)["process"]["name"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ParseLineTest, OtherEventTypesHaveNoCategory) {
  // "open" is in no category list, but its members are still flattened and the process fields are
  // still set.
  std::optional<json> doc = Parse(R"({"event":{"open":{"flags":1}},"process":{"pid":3}})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["event"]["action"], "open");
  EXPECT_FALSE((*doc)["event"].contains("category"));
  EXPECT_EQ((*doc)["esf"]["event"]["open"]["flags"], 1);
  EXPECT_EQ((*doc)["process"]["pid"], 3);
}

// Uses the real process-wide cache and the host's user database: uid 0 is named root, while a
// negative uid and a number too large for a uid give an empty name.
TEST(UserNamesTest, ProcessWideCacheReadsTheUserDatabase) {
  EXPECT_EQ(ProcessUserNames().Name("0"), "root");
  EXPECT_EQ(ProcessUserNames().Name("-1"), "");
  EXPECT_EQ(ProcessUserNames().Name("99999999999"), "");
}

}  // namespace
}  // namespace qovi::macevents
