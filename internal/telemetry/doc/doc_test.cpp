/*
 * Tests the document library through its public calls, mostly by comparing JSON; Json encodes
 * compactly and turns an encoder error into a test failure. Many tests check a faster way of
 * building (Path, SetIfAbsent, SetEachIfAbsent, SetAll, DocShape) against Set of each path in turn
 * on a second document. Others cover reading, key order and escaping, owned and shared values, the
 * intern table once full (in a child process) and the per-thread block cache. Every expected text
 * lists keys in bytewise order, as maps keep their members sorted.
 */
#include "internal/telemetry/doc/doc.h"

#include "internal/telemetry/doc/doc_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qovi::telemetry {
namespace {

// On failure the string comes back empty, because a failed encode writes nothing to out.
std::string Json(const Doc& d) {
  std::string out;
  Status s = d.EncodeCompact(&out);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return out;
}

// The same for a lone value, through Value::EncodeJson.
std::string Json(const Value& v) {
  std::string out;
  Status s = v.EncodeJson(&out);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return out;
}

TEST(DocTest, SetBuildsNestedMaps) {
  struct Case {
    std::string name;
    std::function<void(Doc&)> build;
    std::string want;
  };
  // An ignored value (null, empty text) neither stores nor removes: "a" keeps "x", and "c" is not
  // even made. A path splits on every dot, so empty segments become "" keys, and "a..b" is a, "",
  // b. A leaf in the way of a path is replaced by a map, and a nested Doc is merged into as a map.
  // SetMember takes its key whole, dots included.
  const std::vector<Case> cases = {
      {"one segment", [](Doc& d) { d.Set("a", 1); }, R"({"a":1})"},
      {"nested", [](Doc& d) { d.Set("qovi.posture.firewall.enabled", true); },
       R"({"qovi":{"posture":{"firewall":{"enabled":true}}}})"},
      {"siblings reuse maps",
       [](Doc& d) {
         d.Set("a.b", 1);
         d.Set("a.c", 2);
         d.Set("a.b", 3);
       },
       R"({"a":{"b":3,"c":2}})"},
      {"empty text ignored",
       [](Doc& d) {
         d.Set("a", "x");
         d.Set("a", "");
         d.Set("b", std::string());
         d.Set("c.d", std::string_view());
       },
       R"({"a":"x"})"},
      {"null ignored",
       [](Doc& d) {
         d.Set("a", "x");
         d.Set("a", std::monostate{});
         d.Set("a", static_cast<const char*>(nullptr));
         d.Set("b.c", Value());
       },
       R"({"a":"x"})"},
      {"number replaced by a map",
       [](Doc& d) {
         d.Set("a", 5);
         d.Set("a.b", "x");
       },
       R"({"a":{"b":"x"}})"},
      {"text replaced by a map",
       [](Doc& d) {
         d.Set("a.b", "text");
         d.Set("a.b.c", 1.5);
       },
       R"({"a":{"b":{"c":1.5}}})"},
      {"map replaced by a text",
       [](Doc& d) {
         d.Set("qovi.posture.firewall.enabled", true);
         d.Set("qovi.posture", "off");
       },
       R"({"qovi":{"posture":"off"}})"},
      {"list replaced by a map",
       [](Doc& d) {
         d.Set("a", std::vector<std::string>{"x"});
         d.Set("a.b", false);
       },
       R"({"a":{"b":false}})"},
      {"empty path", [](Doc& d) { d.Set("", 1); }, R"({"":1})"},
      {"consecutive dots", [](Doc& d) { d.Set("a..b", 2); }, R"({"a":{"":{"b":2}}})"},
      {"only a dot", [](Doc& d) { d.Set(".", 3); }, R"({"":{"":3}})"},
      {"trailing dot", [](Doc& d) { d.Set("a.", 4); }, R"({"a":{"":4}})"},
      {"nested document treated as a map",
       [](Doc& d) {
         Doc inner;
         inner.Set("x.y", 1);
         d.Set("m", inner);
         d.Set("m.z", 2);
         d.Set("m.x.w", 3);
       },
       R"({"m":{"x":{"w":3,"y":1},"z":2}})"},
      {"empty nested document", [](Doc& d) { d.Set("m", Doc()); }, R"({"m":{}})"},
      {"member with dots is one key",
       [](Doc& d) {
         d.SetMember("a.b", 1);
         d.SetMember("c", "");
       },
       R"({"a.b":1})"},
  };
  // Each case starts from an empty document.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    c.build(d);
    EXPECT_EQ(Json(d), c.want);
  }
}

TEST(DocTest, PathsSetAndGetWhatTheirTextDoes) {
  // Each step is done by text on one document and by Path on the other;
  // after every step the two must be alike and read alike.
  const std::string long_key(100, 'k');
  // The long key is past kMaxInternedKey, so its steps go through an owned key. The shared map
  // makes the write to "s.y.w" go through a copy.
  const Value shared = Value::Shared([] {
    Doc m;
    m.Set("x", 1);
    m.Set("y.z", 2);
    return Value(m);
  }());
  // Steps overwrite on purpose: "a" goes from a number to a map, the long key is set twice, and
  // "s" goes from shared map to copied map to text. "e" and "n" hold ignored values, which leave
  // nothing.
  const std::vector<std::pair<std::string, Value>> steps = {
      {"a", 1},
      {"a.b", "map replaces a number"},
      {"a.c.d", true},
      {"a.b", 3},
      {"", "empty"},
      {"a..b", 2},
      {".", 3},
      {"t.", 4},
      {long_key + ".inner", "owned key"},
      {long_key + ".inner", "again"},
      {"s", shared},
      {"s.y.w", "a copy of the shared map"},
      {"s", "text replaces the map"},
      {"e", ""},
      {"n", Value()},
      {"event.created", "2026-12-16T00:00:00Z"},
  };
  Doc by_text, by_path;
  for (const auto& [text, value] : steps) {
    SCOPED_TRACE(text);
    by_text.Set(text, value);
    by_path.Set(Path(text), value);
    EXPECT_EQ(Json(by_path), Json(by_text));
    // Every step's path is read after every step, including paths not set yet, so absence must
    // agree too.
    for (const auto& [read, unused] : steps) {
      const Value* want = by_text.Get(read);
      const Value* got = by_path.Get(Path(read));
      // Presence is asserted first, so *got is read only when both documents found the path.
      ASSERT_EQ(got == nullptr, want == nullptr) << read;
      if (want != nullptr) {
        EXPECT_EQ(*got, *want) << read;
      }
      EXPECT_EQ(by_path.Has(Path(read)), by_text.Has(read)) << read;
    }
  }
  // The writes under "s" changed a copy, so the shared tree still encodes as it was built.
  EXPECT_EQ(Json(shared), R"({"x":1,"y":{"z":2}})");

  // SetIfAbsent is Set where nothing is, and nothing where something is.
  Doc d;
  d.Set("event.kind", "event");
  d.Set("host", "text");
  // SetIfAbsent returns true only when it stored the value. "event" is a map already there, and
  // the empty text and the null are ignored, so those calls return false.
  EXPECT_TRUE(d.SetIfAbsent(Path("event.created"), "now"));
  EXPECT_FALSE(d.SetIfAbsent(Path("event.created"), "later"));
  EXPECT_FALSE(d.SetIfAbsent(Path("event"), "replaced"));
  EXPECT_FALSE(d.SetIfAbsent(Path("agent"), ""));
  EXPECT_FALSE(d.SetIfAbsent(Path("agent.id"), Value()));
  EXPECT_TRUE(d.SetIfAbsent(Path("host.name"), "h"));  // a map replaces the text, as Set does
  EXPECT_EQ(Json(d), R"({"event":{"created":"now","kind":"event"},"host":{"name":"h"}})");
}

TEST(DocTest, SetEachIfAbsentIsSetIfAbsentInTurn) {
  // Against SetIfAbsent one by one, on documents with some of the keys,
  // with keys before, between and after theirs, and with inputs that take
  // the one-by-one way (unsorted, dotted, owned keys).
  const std::string long_key(100, 'k');
  const Value shared = Value::Shared(Value("shared"));
  const std::vector<std::vector<std::string>> starts = {
      {}, {"host"}, {"a", "m", "z"}, {"agent.id", "qovi"}, {"b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}};
  const std::vector<std::vector<std::string>> adds = {
      {"agent", "ecs", "host", "organization", "qovi"},
      {"0", "b", "n", "zz"},
      {"qovi", "agent"},
      {"agent.id", "ecs"},
      {"a", long_key},
      {"m"},
      {},
  };
  for (const auto& start : starts) {
    for (const auto& add : adds) {
      SCOPED_TRACE(::testing::PrintToString(start) + " + " + ::testing::PrintToString(add));
      Doc merged, one_by_one;
      for (const std::string& key : start) {
        merged.Set(key, "was");
        one_by_one.Set(key, "was");
      }
      std::vector<std::pair<Path, Value>> members;
      // Members alternate between the shared value and 7, so both kinds of value reach the merge.
      for (size_t i = 0; i < add.size(); ++i) members.emplace_back(Path(add[i]), i % 2 == 0 ? shared : Value(7));
      // The ignored member goes last. SetIfAbsent reports it as not stored, so its bit is set in
      // want.
      if (!add.empty()) members.emplace_back(Path("zzz"), "");  // ignored: never stored
      // Bit i of want is set for each member that was not stored, which is what SetEachIfAbsent
      // must return. There are only a handful of members, so 64 bits are enough.
      uint64_t want = 0;
      for (size_t i = 0; i < members.size(); ++i) {
        if (!one_by_one.SetIfAbsent(members[i].first, members[i].second)) want |= uint64_t{1} << i;
      }
      EXPECT_EQ(merged.SetEachIfAbsent(members), want);
      EXPECT_EQ(Json(merged), Json(one_by_one));
      // The merged document goes on like any other.
      merged.Set("agent.version", "2");
      one_by_one.Set("agent.version", "2");
      EXPECT_EQ(Json(merged), Json(one_by_one));
    }
  }
  // Being stored in the merged documents never changed the shared text.
  EXPECT_EQ(Json(shared), R"("shared")");
}

TEST(DocTest, SetAllIsSetInPathOrder) {
  struct Case {
    std::vector<std::string> paths;  // each set to its index
    std::string want;                // empty: what Set of each in turn builds
  };
  // Wide, in no order, beside a member that was there before; one repeated.
  std::vector<std::string> wide = {"w.before"};
  // 7919 shares no factor with 3000, so (i * 7919) % 3000 gives each of 0..2999 once, in scrambled
  // order. The map under "w" ends with 3001 members.
  for (int i = 0; i < 3000; ++i) wide.push_back("w.m" + std::to_string((i * 7919) % 3000));
  // A repeat: this field's value, 3001, must win over the earlier 5, as it does in turn.
  wide.push_back("w.m5");
  // Sorted as text, "a-b" comes before every "a." path, though its key sorts after "a", and
  // "a.b-c" falls between "a.b" and "a.b.x". Path order is therefore not the maps' key order, and
  // "a.b.x" turns the earlier leaf "a.b" into a map. In the third case the last "k", index 3,
  // wins.
  const Case cases[] = {
      {{"z", "a.c", "a.b", "m", "a.b-c", "a-b", "a.b.x", "a.bb"}, ""},
      {wide, ""},
      {{"k", "k", "j.k", "k"}, R"({"j":{"k":2},"k":3})"},
      {{}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths).substr(0, 200));
    Doc all, one_by_one;
    std::vector<std::pair<std::string, Value>> fields;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      fields.emplace_back(c.paths[i], static_cast<int64_t>(i));
      one_by_one.Set(c.paths[i], static_cast<int64_t>(i));
    }
    all.SetAll(fields);
    EXPECT_EQ(Json(all), c.want.empty() ? Json(one_by_one) : c.want);
  }
  // Past the fields set in turn, a path that leads through another's leaf
  // makes a map of it, in either order.
  const struct {
    std::vector<std::string> paths;
    std::string want;
  } meeting[] = {
      {{"a.b", "a"}, R"({"a":{"b":0}})"},
      {{"a", "a.b"}, R"({"a":{"b":1}})"},
      {{"p.q.r", "p.q", "p"}, R"({"p":{"q":{"r":0}}})"},
      {{"x.", "x", "x.y"}, R"({"x":{"":0,"y":2}})"},
  };
  for (const auto& c : meeting) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    std::vector<std::pair<std::string, Value>> fields;
    for (size_t i = 0; i < c.paths.size(); ++i) fields.emplace_back(c.paths[i], static_cast<int64_t>(i));
    // The filler keys start with 'z', after every key under test, so they all come at the end of
    // the top map.
    for (size_t i = 0; i < Doc::kSetAllInTurn; ++i) fields.emplace_back("z" + std::to_string(i), "z");
    Doc all;
    all.SetAll(fields);
    std::string got = Json(all);
    // Cutting at the first filler key and closing the brace leaves only the part under test.
    got = got.substr(0, got.find(",\"z"));
    EXPECT_EQ(got + "}", c.want);
  }
}

TEST(DocTest, ShapeBuildsWhatSetBuilds) {
  // Against Set of each path in turn, for many choices of which values are
  // there, ignored (null, empty text) or of other kinds. The paths include
  // keys that sort around the dot ("a-x", "a0"), empty keys and a long one.
  const std::vector<std::string_view> paths = {
      "message", "a.c.e", "a-x", "a.b", "a0", "a.c.d", "", "x..y", "url.path", "url.original", "event.id",
      "@timestamp", "event.category", "http.response.status_code", "http.request.method"};
  const std::string long_path = "k." + std::string(100, 'k');
  std::vector<std::string_view> with_long = paths;
  with_long.push_back(long_path);
  // owned adds a 100-byte key, past kMaxInternedKey, so Build must also place owned keys.
  const DocShape shape(paths), owned(with_long);
  ASSERT_EQ(shape.size(), paths.size());
  // The kinds include the ignored ones (null, empty text), a 40-byte text, a shared list and an
  // empty map. Build must leave out, copy or keep each one as Set does.
  const Value kinds[] = {Value(), Value(""), Value("text"), Value(std::string(40, 't')), Value(-3), Value(2.5),
                         Value(true), Value(std::vector<std::string>{"web"}),
                         Value::Shared(Value(std::vector<std::string>{"shared"})), Value(Doc())};
  // A fixed seed makes a failing round repeat.
  std::mt19937 random(7);
  for (const DocShape* s : {&shape, &owned}) {
    const std::vector<std::string_view>& ps = s == &shape ? paths : with_long;
    for (int round = 0; round < 300; ++round) {
      std::vector<Value> values;
      for (size_t i = 0; i < ps.size(); ++i) values.push_back(kinds[random() % std::size(kinds)]);
      if (round == 0) values.assign(ps.size(), Value());  // nothing there at all
      Doc want;
      for (size_t i = 0; i < ps.size(); ++i) want.Set(ps[i], values[i]);
      const Doc got = s->Build(values);
      ASSERT_EQ(Json(got), Json(want)) << "round " << round;
      // Equality is checked beside the encoding, so the members must match as values, not only as
      // text.
      ASSERT_EQ(got, want);
    }
  }
  // A shape of more paths than the bits kept on the stack, in maps that
  // straddle the 64-bit words.
  std::vector<std::string> many;
  // Every third path is a top-level "top<i>". The others go into m0 to m4 by i / 70, so 300 paths
  // make maps that cross word boundaries in the shape's bits.
  for (int i = 0; i < 300; ++i) many.push_back((i % 3 == 0 ? "top" : "m" + std::to_string(i / 70) + ".") + std::to_string(i));
  const std::vector<std::string_view> many_paths(many.begin(), many.end());
  const DocShape big(many_paths);
  for (int round = 0; round < 20; ++round) {
    std::vector<Value> values;
    // About one value in five is set; the rest are null.
    for (size_t i = 0; i < many.size(); ++i) values.push_back(random() % 5 == 0 ? Value(int(i)) : Value());
    Doc want;
    for (size_t i = 0; i < many.size(); ++i) want.Set(many[i], values[i]);
    ASSERT_EQ(Json(big.Build(values)), Json(want)) << "round " << round;
  }
  // A built document goes on like any other.
  std::vector<Value> values(paths.size());
  values[0] = "m";
  values[3] = 1;
  Doc d = shape.Build(values);
  d.Set("a.c.d", 2);
  d.Set("a.b", "changed");
  EXPECT_EQ(Json(d), R"({"a":{"b":"changed","c":{"d":2}},"message":"m"})");
  // An empty shape builds an empty map.
  EXPECT_EQ(Json(DocShape({}).Build({})), "{}");
}

TEST(DocTest, ShapeRefusesPathsThatMeet) {
  // Each shape has a path that is both a leaf and a map, or the same path twice. Constructing it
  // must end the process, with any message.
  EXPECT_DEATH(DocShape({"a.b", "a"}), "");
  EXPECT_DEATH(DocShape({"a.b", "c", "a.b"}), "");
  EXPECT_DEATH(DocShape({"a.b.c", "a.b"}), "");
}

TEST(DocTest, GetFollowsMapsOnly) {
  Doc d;
  d.Set("a.b", "text");
  d.Set("n", 7);
  d.Set("l", std::vector<std::string>{"x", "y"});
  d.Set("m.x", 1);
  d.Set("m.y", "z");
  d.Set("", "empty");
  d.Set("e..f", "g");

  struct Case {
    std::string path;
    bool found;
    std::string json;  // encoding of what was found
  };
  // A path only goes down through maps, so a text, number or list on the way makes it absent.
  // Empty segments are "" keys: "e." is the "" member of "e", and "a." is absent because "a" has
  // no "" member.
  const std::vector<Case> cases = {
      {"a.b", true, R"("text")"},
      {"a.b.c", false, ""},  // through a text
      {"a.b.c.d", false, ""},
      {"n.x", false, ""},  // through a number
      {"l.0", false, ""},  // through a list
      {"m", true, R"({"x":1,"y":"z"})"},
      {"a", true, R"({"b":"text"})"},
      {"missing", false, ""},
      {"m.missing", false, ""},
      {"", true, R"("empty")"},
      {"e..f", true, R"("g")"},
      {"e.", true, R"({"f":"g"})"},
      {"e", true, R"({"":{"f":"g"}})"},
      {"a.", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Value* v = d.Get(c.path);
    EXPECT_EQ(v != nullptr, c.found);
    EXPECT_EQ(d.Has(c.path), c.found);
    if (v != nullptr) {
      EXPECT_EQ(Json(*v), c.json);
    }
  }
  // On an empty document even "" is absent, because the empty path names a "" member, not the
  // document.
  EXPECT_EQ(Doc().Get(""), nullptr);
  EXPECT_EQ(Doc().Get("a.b"), nullptr);
}

TEST(DocTest, StringOnlyReadsTexts) {
  Doc d;
  d.Set("t", "hello");
  // This text is longer than the inline limit, so String reads a text kept on the heap.
  d.Set("long", "a text longer than the inline limit");
  d.Set("n", 42);
  d.Set("f", 1.5);
  d.Set("b", true);
  d.Set("m.x", "y");
  d.Set("l", std::vector<std::string>{"x"});
  EXPECT_EQ(d.String("t"), "hello");
  EXPECT_EQ(d.String("long"), "a text longer than the inline limit");
  // String gives an empty text for a number, bool, map or list, and for a missing path.
  EXPECT_EQ(d.String("n"), "");
  EXPECT_EQ(d.String("f"), "");
  EXPECT_EQ(d.String("b"), "");
  EXPECT_EQ(d.String("m"), "");
  EXPECT_EQ(d.String("m.x"), "y");
  EXPECT_EQ(d.String("l"), "");
  EXPECT_EQ(d.String("absent"), "");
}

TEST(DocTest, ValueKindsAndReadings) {
  EXPECT_EQ(Value().kind(), Value::Kind::kNull);
  EXPECT_EQ(Value("x").kind(), Value::Kind::kText);
  EXPECT_EQ(Value(int64_t{-3}).int_value(), -3);
  EXPECT_EQ(Value(3u).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(uint64_t{1} << 63).kind(), Value::Kind::kUint);
  EXPECT_EQ(Value(uint64_t{1} << 63).uint_value(), uint64_t{1} << 63);
  // A uint64 that fits in int64 reads back through int_value; one past it is kUint.
  EXPECT_EQ(Value(uint64_t{1} << 62).int_value(), int64_t{1} << 62);
  EXPECT_EQ(Value(2.5).double_value(), 2.5);
  // Reading a value as another kind gives zero or empty instead of failing: int_value of 2.5 is 0,
  // bool_value of "true" is false, and a text's list and a number's members are empty.
  EXPECT_EQ(Value(2.5).int_value(), 0);
  EXPECT_TRUE(Value(true).bool_value());
  EXPECT_FALSE(Value("true").bool_value());
  EXPECT_TRUE(Value(2.5).is_number());
  EXPECT_EQ(Value(std::vector<int64_t>{1, 2}).list().size(), 2u);
  EXPECT_EQ(Value(std::vector<int64_t>{1, 2}).list()[1].int_value(), 2);
  EXPECT_TRUE(Value(Doc()).is_map());
  EXPECT_TRUE(Value(std::vector<Value>{}).is_list());
  EXPECT_EQ(Value("x").list().size(), 0u);
  EXPECT_EQ(Value(1).members().size(), 0u);

  // Texts on both sides of the inline limit, and embedded zero bytes.
  for (size_t n : {0, 1, 10, 11, 12, 13, 100, 5000}) {
    SCOPED_TRACE(n);
    std::string s(n, 'q');
    // Every size past 2 puts a zero byte at s[1], so the text's length, not a terminator, must
    // carry it.
    if (n > 2) s[1] = '\0';
    Value v(s);
    EXPECT_EQ(v.text(), s);
    // Copy, move and equality must each keep the bytes on both sides of the inline limit.
    Value copy = v;
    EXPECT_EQ(copy.text(), s);
    Value moved = std::move(copy);
    EXPECT_EQ(moved.text(), s);
    EXPECT_TRUE(moved == v);
  }
}

TEST(DocTest, EncodesEveryKind) {
  struct Case {
    std::string name;
    Value value;
    std::string want;
  };
  Doc m;
  m.Set("k", "v");
  // Escaped texts of every size: the worst case at the size where the
  // encoder stops escaping in place, and past it.
  std::string worst(4096, '\x01'), worst_json;
  for (char c : worst) worst_json += c == '\x01' ? "\\u0001" : "";
  std::string long_mixed;
  for (int i = 0; i < 1100; ++i) long_mixed += "ab<\xff";
  std::string long_mixed_json;
  for (int i = 0; i < 1100; ++i) long_mixed_json += "ab\\u003c\\ufffd";
  // Integral doubles lose their fraction (80.0 as 80), while large and small ones use an exponent.
  // U+2028 and U+2029 are escaped, and other valid UTF-8 passes through.
  const std::vector<Case> cases = {
      {"worst case in place", Value(worst), "\"" + worst_json + "\""},
      {"escaped past the in-place size", Value(long_mixed), "\"" + long_mixed_json + "\""},
      {"short text", Value("abc"), R"("abc")"},
      {"escapes", Value("a\"b\\c\n\t<>&\x01"), R"("a\"b\\c\n\t\u003c\u003e\u0026\u0001")"},
      {"line separators", Value("x\u2028y\u2029"), R"("x\u2028y\u2029")"},
      {"invalid utf-8", Value(std::string("a\xff" "b")), R"("a\ufffdb")"},
      {"utf-8 kept", Value("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
      {"int", Value(-42), "-42"},
      {"int64 min", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"integral double", Value(80.0), "80"},
      {"fraction", Value(0.1), "0.1"},
      {"large double", Value(1e21), "1e+21"},
      {"small double", Value(1e-7), "1e-7"},
      {"bools", Value(std::vector<Value>{true, false}), "[true,false]"},
      {"texts", Value(std::vector<std::string>{"a", "", "b"}), R"(["a","","b"])"},
      {"numbers", Value(std::vector<double>{1.5, 2}), "[1.5,2]"},
      {"empty list", Value(std::vector<std::string>{}), "[]"},
      {"maps", Value(std::vector<Doc>{m, Doc()}), R"([{"k":"v"},{}])"},
      {"null in a list", Value(std::vector<Value>{Value(), 1}), "[null,1]"},
      {"empty map", Value::EmptyMap(), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(c.value), c.want);
  }
}

TEST(DocTest, KeysSortBytewiseAndAreEscaped) {
  Doc d;
  d.Set("b", 1);
  d.Set("a", 2);
  d.Set("B", 3);
  d.Set("\xC3\xA9", 4);  // é sorts after ASCII
  d.Set("a\"<q", 5);
  d.Set("aa", 6);
  d.Set("@timestamp", 7);
  EXPECT_EQ(Json(d), "{\"@timestamp\":7,\"B\":3,\"a\":2,\"a\\\"\\u003cq\":5,\"aa\":6,\"b\":1,"
                     "\"\xC3\xA9\":4}");
  std::vector<std::string> keys;
  // members() gives the same order as the encoding, with the keys unescaped.
  for (const MapEntry& e : d.members()) keys.emplace_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "B", "a", "a\"<q", "aa", "b",
                                            "\xC3\xA9"}));
}

TEST(DocTest, LongKeysAreOwnedAndBehaveAlike) {
  const std::string long_key(100, 'k');
  std::string other(90, 'k');
  other += 'a';  // sorts before long_key
  Doc d;
  d.Set("z", 1);
  // At 100 and 91 bytes, both long keys are owned by their members, yet they sort among the
  // interned ones.
  d.Set(long_key + ".inner", "x");
  d.Set(other, 2);
  d.Set("a", 3);
  EXPECT_EQ(d.String(long_key + ".inner"), "x");
  EXPECT_EQ(Json(d), "{\"a\":3,\"" + other + "\":2,\"" + long_key + "\":{\"inner\":\"x\"},\"z\":1}");
  // A copy of a document with owned keys does not follow later changes to d's member.
  Doc copy = d;
  d.Set(long_key + ".inner", "changed");
  EXPECT_EQ(copy.String(long_key + ".inner"), "x");
  EXPECT_EQ(d.String(long_key + ".inner"), "changed");
  d.Set(long_key, 9);  // replaces the map
  EXPECT_EQ(d.Get(long_key)->int_value(), 9);
}

TEST(DocTest, KeysPastTheInternTableStillWork) {
  // In a child process, so that filling the process-wide table does not
  // change how the other tests run.
  auto run = [] {
    std::vector<Doc> docs;
    // 70000 new keys are more than kMaxKeys (65536), so the table fills partway and the later
    // documents hold owned keys. Every document also uses the one key "x".
    for (int i = 0; i < 70000; ++i) {
      Doc d;
      d.Set("key" + std::to_string(i) + ".x", i);
      docs.push_back(std::move(d));
    }
    bool ok = true;
    // Documents from both ends of the run must encode, read and copy alike, whether their key was
    // interned or refused.
    for (int i : {0, 1000, 65535, 65536, 69999}) {
      std::string out;
      ok = ok && docs[i].EncodeCompact(&out).ok() &&
           out == "{\"key" + std::to_string(i) + "\":{\"x\":" + std::to_string(i) + "}}";
      const Value* v = docs[i].Get("key" + std::to_string(i) + ".x");
      ok = ok && v != nullptr && v->int_value() == i;
      Doc copy = docs[i];
      ok = ok && copy == docs[i];
    }
    // Paths made once the table is full: their new keys are owned.
    const Path known("key69999.x"), fresh("fresh.key.after.the.table.filled");
    ok = ok && docs[69999].Get(known) != nullptr && docs[69999].Get(known)->int_value() == 69999;
    Doc d;
    d.Set(fresh, 1);
    d.Set("fresh.key.after.the.table.filled", 2);
    ok = ok && d.Get(fresh) != nullptr && d.Get(fresh)->int_value() == 2 && d.members().size() == 1;
    return ok;
  };
  // EXPECT_EXIT runs run in a child process, and exit code 0 means every check held.
  EXPECT_EXIT(std::exit(run() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(DocTest, CopiesAreIndependent) {
  Doc d = New("event", "nginx.access", base::Instant::FromUnix(1767225600));
  d.Set("source.ip", "203.0.113.45");
  d.Set("list", std::vector<std::string>{"a long element of the list", "b"});
  // Changing the copy, both a heap text and a field set by New, must leave d as it was.
  Doc copy = d;
  EXPECT_TRUE(copy == d);
  copy.Set("source.ip", "198.51.100.7");
  copy.Set("event.kind", "state");
  EXPECT_FALSE(copy == d);
  EXPECT_EQ(d.String("source.ip"), "203.0.113.45");
  EXPECT_EQ(d.String("event.kind"), "event");
  Doc assigned;
  // Copy assignment and move must both keep the same content.
  assigned = d;
  EXPECT_EQ(Json(assigned), Json(d));
  Doc moved = std::move(assigned);
  EXPECT_EQ(Json(moved), Json(d));
}

// A shared value reads, compares and encodes as its tree does; documents
// that hold it change copies of their own, and it outlives any one of them.
TEST(DocTest, SharedValuesReadAsTheirTreeAndChangeOnlyACopy) {
  Value host;
  {
    Doc h;
    h.Set("name", "a host name longer than eleven");
    h.Set("os.version", "14.2.1");
    h.Set("ip", std::vector<std::string>{"192.168.1.23", "fe80::1"});
    h.Set("cpus", 8);
    // Moving the tree into a Value ends the Doc's scope, so host alone holds the tree.
    host = Value(std::move(h));
  }
  const std::string want = Json(host);
  const Value shared = Value::Shared(host);
  EXPECT_EQ(shared.kind(), Value::Kind::kMap);
  EXPECT_TRUE(shared.is_map());
  // A shared value compares equal to the tree it was made from and reads as a map.
  EXPECT_TRUE(shared == host);
  EXPECT_EQ(Json(shared), want);
  EXPECT_EQ(shared.members().size(), 4u);
  ASSERT_NE(shared.Find("cpus"), nullptr);
  EXPECT_EQ(shared.Find("cpus")->int_value(), 8);
  EXPECT_TRUE(Value::Shared(Value("a shared text of some length")) == Value("a shared text of some length"));
  EXPECT_EQ(Value::Shared(Value(3.5)).double_value(), 3.5);

  // Optionals let each document be destroyed while the shared value and the other document live
  // on.
  std::optional<Doc> a(std::in_place), b(std::in_place);
  a->SetMember("host", shared);
  b->SetMember("host", shared);
  // Writing under the member that holds the shared map gives a its own copy, so b and shared still
  // read the old version.
  a->Set("host.os.version", "15.0");
  a->Set("host.extra", true);
  EXPECT_EQ(a->String("host.os.version"), "15.0");
  EXPECT_EQ(a->String("host.name"), "a host name longer than eleven");
  EXPECT_EQ(b->String("host.os.version"), "14.2.1");
  EXPECT_EQ(Json(shared), want);
  // With a gone, b still encodes the tree, and a copy of b still does once b is gone.
  a.reset();
  EXPECT_EQ(Json(*b), "{\"host\":" + want + "}");
  Doc copy = *b;
  b.reset();
  EXPECT_EQ(Json(copy), "{\"host\":" + want + "}");

  // A tree that cannot be encoded still fails as it would unshared.
  Doc bad;
  // A NaN inside the shared tree makes encoding the document fail, and out stays empty.
  bad.SetMember("x", Value::Shared(Value(std::vector<Value>{1, std::nan("")})));
  std::string out;
  EXPECT_FALSE(bad.EncodeCompact(&out).ok());
  EXPECT_EQ(out, "");
}

TEST(DocTest, ValueAssignedFromItsOwnMember) {
  Value outer = [] {
    Doc d;
    d.Set("inner.x", "a value that lives on the heap");
    return Value(std::move(d));
  }();
  // The right side is a copy made before the assignment drops outer's old tree, which held the
  // member it came from.
  outer = Value(*outer.Find("inner"));
  EXPECT_EQ(Json(outer), R"({"x":"a value that lives on the heap"})");
  const Value* inner = outer.Find("x");
  ASSERT_NE(inner, nullptr);
  // This moves a member of outer into outer itself, so the value must be taken out before the tree
  // it lives in goes.
  outer = std::move(const_cast<Value&>(*inner));
  EXPECT_EQ(outer.text(), "a value that lives on the heap");
}

TEST(DocTest, ManyMembersStaySorted) {
  Doc d;
  std::vector<int> order;
  // 7919 shares no factor with 300, so k1000 to k1299 arrive once each in scrambled order. 300
  // members is far past kScanned.
  for (int i = 0; i < 300; ++i) order.push_back((i * 7919) % 300);
  for (int i : order) d.Set("k" + std::to_string(1000 + i), i);
  ASSERT_EQ(d.members().size(), 300u);
  for (size_t i = 0; i < d.members().size(); ++i) {
    // Member i must be k(1000+i) holding i, because each key was set to its own number.
    EXPECT_EQ(d.members()[i].key(), "k" + std::to_string(1000 + i));
    EXPECT_EQ(d.members()[i].value().int_value(), static_cast<int64_t>(i));
  }
}

// Keys of every length up to past eight bytes, of bytes that sort low and
// high, share long beginnings and differ only late: the members still come
// out in bytewise order, and each is found again.
TEST(DocTest, KeysOfEveryLengthSortBytewise) {
  // The zero byte and the bytes 0x7f to 0xff check that order is by unsigned bytes, and that
  // zero-padded prefixes tie. "a" and "a\0" have the same KeyPrefix, so the comparison falls to
  // the full text, where "a" comes first.
  const char bytes[] = {'\0', '\x01', 'a', 'b', '\x7f', '\x80', '\xff'};
  std::vector<std::string> keys;
  uint32_t seed = 12345;
  for (size_t len = 0; len <= 12; ++len) {
    for (int k = 0; k < 12; ++k) {
      std::string key;
      for (size_t i = 0; i < len; ++i) {
        seed = seed * 1103515245 + 12345;
        key += bytes[(seed >> 16) % sizeof bytes];
      }
      keys.push_back(key);
      keys.push_back(key + "a");
      // The 16-byte shared beginning gives all these keys one prefix, so their order rests on the
      // bytes after it.
      keys.push_back("common-beginning" + key);
    }
  }
  Doc d;
  for (size_t i = 0; i < keys.size(); ++i) d.SetMember(keys[i], static_cast<int64_t>(i));
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  // Random keys can repeat, and SetMember replaces, so the document holds each distinct key once.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<std::string> got;
  for (const MapEntry& e : d.members()) got.emplace_back(e.key());
  EXPECT_EQ(got, want);
  // Every key, repeats included, must be found again by Find.
  for (const std::string& k : keys) EXPECT_NE(d.AsValue().Find(k), nullptr) << k;
}

TEST(DocTest, HugeTextRoundTrips) {
  // Past the size that fits in a value's 24-bit count.
  std::string big(16777216 + 5, 'x');
  big[12345] = 'y';
  Doc d;
  d.Set("event.original", big);
  EXPECT_EQ(d.String("event.original"), big);
  Doc copy = d;
  EXPECT_EQ(copy.String("event.original"), big);
  std::string out;
  ASSERT_TRUE(copy.EncodeCompact(&out).ok());
  // Every byte of the text is plain, so the encoding is the text plus the wrapper's fixed bytes.
  EXPECT_EQ(out.size(), big.size() + std::string(R"({"event":{"original":""}})").size());
}

TEST(DocTest, EncodingFailuresLeaveOutputUnchanged) {
  struct Case {
    double value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Doc d;
    d.Set("a", "x");
    d.Set("m.list", std::vector<Value>{1, c.value});
    // out starts non-empty, to show that a failed encode appends nothing rather than clearing it.
    std::string out = "prefix";
    Status s = d.EncodeCompact(&out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(out, "prefix");
  }
}

TEST(DocTest, NewHoldsTheCommonFields) {
  struct Case {
    std::string name;
    std::string kind, dataset;
    base::Instant t;
    std::string want;
  };
  // The offset given to FromUnix does not change the UTC text. The fraction keeps only the digits
  // it needs: .5, none for a whole second, all nine for 123456789. An empty kind or dataset leaves
  // its member out, while event.module is set in every case.
  const std::vector<Case> cases = {
      {"zone converted to UTC", "metric", "qovi.agent",
       base::Instant::FromUnix(1767225600, 500000000, 2 * 3600),
       R"({"@timestamp":"2026-01-01T00:00:00.5Z","event":{"dataset":"qovi.agent","kind":"metric","module":"qovi"}})"},
      {"whole second has no fraction", "state", "qovi.users", base::Instant::FromUnix(1767225600),
       R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"dataset":"qovi.users","kind":"state","module":"qovi"}})"},
      {"nanoseconds", "event", "x", base::Instant::FromUnix(1767225600, 123456789),
       R"({"@timestamp":"2026-01-01T00:00:00.123456789Z","event":{"dataset":"x","kind":"event","module":"qovi"}})"},
      {"empty kind and dataset left out", "", "", base::Instant::FromUnix(1767225600, 0, -5 * 3600),
       R"({"@timestamp":"2026-01-01T00:00:00Z","event":{"module":"qovi"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(New(c.kind, c.dataset, c.t)), c.want);
  }
}

TEST(DocTest, EventID) {
  // sha256 of two zero bytes.
  EXPECT_EQ(EventID("", "", ""), "96a296d224f285c67bee93c30f8a309157f0daa3");
  EXPECT_EQ(EventID("dev", "qovi.agent", R"({"a":1})"), "360cd66e1b7cbf4993dfe2dd80fc771abcd991b7");
  // The zero bytes keep the parts apart.
  EXPECT_EQ(EventID("ab", "c", ""), "629c2f14f654f026086f2aefe1855533d0897f49");
  EXPECT_EQ(EventID("a", "bc", ""), "aa795aa4bbb6117911ef062e271bcb05ccfd58ea");
  // Swapping the first two parts changes the id, and the same parts give the same id each time.
  EXPECT_NE(EventID("a", "b", "c"), EventID("b", "a", "c"));
  EXPECT_EQ(EventID("a", "b", "c"), EventID("a", "b", "c"));
}

TEST(DocTest, ConcurrentBuildersShareTheKeyTable) {
  constexpr int kThreads = 8;
  std::vector<std::string> results(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      std::string all;
      for (int i = 0; i < 500; ++i) {
        Doc d;
        d.Set("shared.key", i);
        // Each thread adds 50 keys of its own, and all threads share "shared.key" and the "common"
        // keys. Threads intern the same keys and different ones at once.
        d.Set("thread" + std::to_string(t) + ".k" + std::to_string(i % 50), "v");
        d.Set("common" + std::to_string(i % 20), true);
        std::string out;
        // A failed encode leaves this thread's result empty, which the comparison below reports.
        if (!d.EncodeCompact(&out).ok()) return;
        if (i == 499) all = out;
      }
      results[t] = all;
    });
  }
  // Clearing the vector joins the jthreads.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    // Round 499 gives common19 (499 % 20) and k49 (499 % 50).
    EXPECT_EQ(results[t], "{\"common19\":true,\"shared\":{\"key\":499},\"thread" +
                              std::to_string(t) + "\":{\"k49\":\"v\"}}");
  }
}

// The blocks a thread's freed documents leave with it are handed back on
// ask, and documents built after that are the same.
TEST(DocTest, ReleaseThreadBlocksEmptiesTheThreadsCache) {
  size_t kept = 0, released = 0;
  std::string before, after;
  // A thread of its own starts with an empty block cache, and its end drains whatever is kept.
  std::jthread([&] {
    auto build = [](int n) {
      std::vector<Doc> docs;
      for (int i = 0; i < n; ++i) {
        Doc d;
        d.Set("url.path", "/index-" + std::to_string(i) + ".html?with=a-long-enough-query");
        d.Set("http.response.status_code", 200 + i % 5);
        d.Set("source.address", "192.0.2." + std::to_string(i % 250));
        docs.push_back(std::move(d));
      }
      return docs;
    };
    {
      std::vector<Doc> docs = build(2000);
      before = Json(docs.back());
    }
    // The 2000 documents just freed left their blocks in the cache, up to kBlockCacheBytes.
    kept = ThreadBlockBytes();
    ReleaseThreadBlocks();
    // ReleaseThreadBlocks must leave the cache empty.
    released = ThreadBlockBytes();
    after = Json(build(2000).back());
  }).join();
  // Under AddressSanitizer blocks are never cached, so nothing is kept.
  if (kCacheBlocks) {
    EXPECT_GT(kept, size_t{64} << 10);
    EXPECT_LE(kept, kBlockCacheBytes);
  } else {
    EXPECT_EQ(kept, 0u);
  }
  EXPECT_EQ(released, 0u);
  EXPECT_EQ(before, after);
  // The last document is i = 1999: status 200 + 1999 % 5 = 204, and the source's last number is
  // 1999 % 250 = 249.
  EXPECT_EQ(after,
            "{\"http\":{\"response\":{\"status_code\":204}},\"source\":{\"address\":\"192.0.2.249\"},"
            "\"url\":{\"path\":\"/index-1999.html?with=a-long-enough-query\"}}");
}

}  // namespace
}  // namespace qovi::telemetry
