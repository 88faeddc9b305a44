/*
 * Exercises the option hooks at three depths: a validate hook called directly with a typed value,
 * a whole start through Harness::Parse, and an override pushed through WriteOverrideConfig. Most
 * of the tests are tables whose rows give an input and the exact error text, where an empty text
 * means success. Harness::A, V and From are static, so the option state they read lives outside
 * the Harness object, and each Parse call gets a Harness of its own. Validate hooks run before set
 * hooks, and set hooks then derive options that were not given from others or from the host name.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "args/override.h"
#include "ds/request.h"
#include "testutil_test.h"

namespace quorel::args {
namespace {

using namespace std::chrono_literals;

Value S(std::string s) { return Value::OfString(std::move(s)); }
Value I(int64_t v) { return Value::OfInt(v); }
Value D(Duration d) { return Value::OfDuration(d); }

// Calls each validate hook directly, without parsing, so values of a wrong kind can be passed too.
TEST(Hooks, Validate) {
  struct Case {
    // An option is looked up together with its component, so a row must name the component that
    // owns it.
    std::string component, option;
    Value value;
    std::string err;  // empty: accepted
  };
  // The refused text is quoted in front of this. The level check ignores case, as "QUIET" is
  // accepted.
  const std::string levels = " is not a valid logging level (error,warning,info,debug,quiet).";
  // Both bounds are exclusive, so 1 and 65534 are the outermost ports accepted and 65535 itself is
  // refused. A value of the wrong kind gets this same message rather than one about its type.
  const std::string port = "port number must be larger than 0 and less than 65535";
  // The message ends in a space and the refused tag follows as it was split. For "EU, Storage" the
  // blank after the comma stays part of the tag, so the expected text has two spaces before
  // "Storage".
  const std::string tag =
      "tag names must start with an alphanumeric character and can only include alphanumerics and characters: "
      "-(dash) _(underscore) ";
  // Durations fall in two groups. Rates that must run need 100ms to 24h, while those that may be
  // off accept exactly 0s or 1s to 24h, so 999ms and -1s both fail. For hb-rate a separate check
  // for zero and below comes first: 0s gets "larger than 0s", but 1ns passes that check and gets
  // the range message. nats-ping-interval reports 0s with the range message. Duration::max()
  // checks that the largest count of nanoseconds is compared and printed without overflow.
  const std::vector<Case> cases = {
      {"agent", "log", S("debug"), ""},
      {"agent", "log", S("QUIET"), ""},
      {"agent", "log", S("verbose"), "\"verbose\"" + levels},
      {"agent", "log", I(1), "invalid value for log, was: int expected: string"},
      {"agent", "quorel-host", S("cache:6081"), ""},
      {"agent", "quorel-host", S("10.0.0.1"), ""},
      {"agent", "quorel-host", S("[::1]:8080"), ""},
      {"agent", "quorel-host", S("a.shop.test:80"), "a.shop.test:80 is not a valid quorel host and port"},
      {"agent", "quorel-host", S("host:70000"), "host:70000 is not a valid quorel host and port"},
      {"agent", "quorel-host", S("host:"), "host: is not a valid quorel host and port"},
      {"agent", "quorel-port", I(0), port},
      {"agent", "quorel-port", I(1), ""},
      {"agent", "quorel-port", I(65534), ""},
      {"agent", "quorel-port", I(65535), port},
      {"agent", "quorel-port", Value::OfInt64(80), ""},
      {"agent", "quorel-port", Value::OfInt32(80), port},  // other kinds count as 0
      {"agent", "quorel-port", S("80"), port},
      {"agent", "quorel-invalidation-host", S(""), ""},
      {"agent", "quorel-invalidation-host", S("inv:7000"), ""},
      {"agent", "quorel-invalidation-host", S("x y"), "x y is not a valid invalidation host and port"},
      {"agent", "quorel-invalidation-port", I(65535), port},
      {"agent", "quorel-invalidation-port", I(7000), ""},
      {"agent", "hb-rate", D(0s), "heartbeat rate must be larger than 0s"},
      {"agent", "hb-rate", D(-1s), "heartbeat rate must be larger than 0s"},
      {"agent", "hb-rate", D(1ns), "hb-rate must be between 100ms and 24h0m0s, was 1ns"},
      {"agent", "hb-rate", D(100ms), ""},
      {"agent", "hb-rate", D(24h), ""},
      {"agent", "hb-rate", D(25h), "hb-rate must be between 100ms and 24h0m0s, was 25h0m0s"},
      {"agent", "hb-rate", D(Duration::max()), "hb-rate must be between 100ms and 24h0m0s, was 2562047h47m16.854775807s"},
      {"agent", "nats-ping-interval", D(99ms), "nats-ping-interval must be between 100ms and 24h0m0s, was 99ms"},
      {"agent", "nats-ping-interval", D(2s), ""},
      {"agent", "nats-ping-interval", D(0s), "nats-ping-interval must be between 100ms and 24h0m0s, was 0s"},
      {"agent", "nats-reconnect-time", D(1ns), "nats-reconnect-time must be between 100ms and 24h0m0s, was 1ns"},
      {"agent", "nats-reconnect-time", D(5s), ""},
      {"agent", "nats-reconnect-time", I(5), "invalid value for nats-reconnect-time, was: int expected: time.duration"},
      {"agent", "status-rate", D(0s), ""},  // stopped
      {"agent", "status-rate", D(1s), ""},
      {"agent", "status-rate", D(24h), ""},
      {"agent", "status-rate", D(999ms), "status-rate must be 0s (off) or between 1s and 24h0m0s, was 999ms"},
      {"agent", "status-rate", D(-1s), "status-rate must be 0s (off) or between 1s and 24h0m0s, was -1s"},
      {"agent", "stats-interval", D(0s), ""},
      {"agent", "stats-interval", D(1ns), "stats-interval must be 0s (off) or between 1s and 24h0m0s, was 1ns"},
      {"agent", "stats-interval", D(48h), "stats-interval must be 0s (off) or between 1s and 24h0m0s, was 48h0m0s"},
      {"agent", "util-samples", I(0), ""},  // no sampling
      {"agent", "util-samples", I(86400), ""},
      {"agent", "util-samples", Value::OfInt64(300), ""},
      {"agent", "util-samples", Value::OfInt64(200000000), "util-samples must be between 0 and 86400, was 200000000"},
      {"agent", "util-samples", I(-1), "util-samples must be between 0 and 86400, was -1"},
      {"agent", "util-samples", S("5"), "invalid value for util-samples, was: string expected: int"},
      {"agent", "hb-rate", Value::OfInt64(3), "invalid value for hb-rate, was: int64 expected: time.duration"},
      {"agent", "tags", S("EU,Storage"), ""},
      {"agent", "tags", S("EU,,Storage"), ""},
      {"agent", "tags", S("a-b_c,9x"), ""},
      {"agent", "tags", S("EU, Storage"), tag + " Storage is not"},
      {"agent", "tags", S("_x"), tag + "_x is not"},
      {"agent", "ipv4", S("192.0.2.1, 192.0.2.2"), ""},
      {"agent", "ipv4", S("192.0.2.1,,"), ""},
      {"agent", "ipv4", S("::1"), "invalid IPv4 address: ::1"},
      {"agent", "ipv4", S("::ffff:192.0.2.1"), "invalid IPv4 address: ::ffff:192.0.2.1"},
      {"agent", "ipv4", S("192.0.2"), "invalid IPv4 address: 192.0.2"},
      {"agent", "ipv4", S("192.0.2.1, "), "invalid IPv4 address:  "},
      // Bytes that only look like white space or an end of text are part of the element.
      {"agent", "ipv4", S("192.0.2.1\xC0\xA0"), "invalid IPv4 address: 192.0.2.1\xC0\xA0"},
      {"agent", "ipv4", S(std::string("192.0.2.1\0x", 11)), std::string("invalid IPv4 address: 192.0.2.1\0x", 33)},
      {"agent", "ipv6", S("::1"), ""},
      {"agent", "ipv6", S("2001:db8::1, fe80::1"), ""},
      {"agent", "ipv6", S("192.0.2.1"), "invalid IPv6 address: 192.0.2.1"},
      {"agent", "ipv6", S("fe80::1%eth0"), "invalid IPv6 address: fe80::1%eth0"},
      {"agent", "agent-name", S(""), ""},
      {"agent", "agent-name", S("edge-01"), ""},
      {"agent", "agent-name", S("edge_01"), "agent name validation failed, edge_01 is not a valid name"},
      {"agent", "base-url", S(""), ""},
      {"agent", "base-url", S("https://cdn.test:8443/x?y#z"), ""},
      {"agent", "base-url", S("http://user:pw@[::1]:80/"), ""},
      {"agent", "base-url", S("cdn.test"), "baseURL must start with a scheme"},
      {"agent", "base-url", S("http://h:x"), "not a valid BaseURL, parse \"http://h:x\": invalid port \":x\" after host"},
      {"agent", "base-url", S("http://[::1"), "not a valid BaseURL, parse \"http://[::1\": missing ']' in host"},
      {"agent", "base-url", S("://x"), "not a valid BaseURL, parse \"://x\": missing protocol scheme"},
      {"agent", "base-url", S("http://a b"), "not a valid BaseURL, parse \"http://a b\": invalid character \" \" in host name"},
      {"agent", "base-url", S("http://h/%zz"), "not a valid BaseURL, parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"agent", "base-url", S("http://h/\x01"), "not a valid BaseURL, parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"agent", "base-url", S("a:b//c"), ""},  // an opaque URL
      {"agent", "base-url", S("a:b/c//d"), ""},
      {"agent", "base-url", S("x/a:b//c"), ""},
      {"agent", "base-url", S("a:b:c//d"), ""},
      {"agent", "base-url", S("1a:b//c"), "not a valid BaseURL, parse \"1a:b//c\": first path segment in URL cannot contain colon"},
      {"agent", "cname", S(""), ""},
      {"agent", "cname", S("cdn.test"), ""},
      {"agent", "cname", S(" 192.0.2.1 "), "invalid CNAME, it cannot be a IP address"},
      {"agent", "cname", S("::1"), "invalid CNAME, it cannot be a IP address"},
      {"router", "router-name", S("edge_1"), "router name validation failed, edge_1 is not a valid name"},
      {"router", "router-name", S("edge-1"), ""},
      {"corehub", "max-key-age", D(59min), "max-key-age must be at least one hour"},
      {"corehub", "max-key-age", D(1h), ""},
      {"corehub", "max-key-age", S("2h"), "max-key-age must be a time.duration, got string"},
      {"ui-server", "x-frame-options", S("SameOrigin"), ""},
      {"ui-server", "x-frame-options", S(""), ""},
      {"ui-server", "x-frame-options", S("allow"),
       "\"allow\" is not a valid x-frame-options, use deny, sameorigin or an empty value"},
      {"ui-server", "sso-org-hosts", S("a.test=org1, B.TEST:443=org2,"), ""},
      {"ui-server", "sso-org-hosts", S("a.test"), "\"a.test\" is not a valid host=organization mapping"},
      {"ui-server", "sso-org-hosts", S(" =org "), "\"=org\" is not a valid host=organization mapping"},
      {"ui-server", "sso-org-hosts", S("a.test=org,A.TEST.=x"), "host \"a.test\" is mapped more than once"},
      {"ui-server", "certificates", S("1, 2,"), ""},
      {"ui-server", "certificates", S("x"), "\"x\" is not a valid certificate ID"},
      {"ui-server", "certificates", S("0"), "certificate ID must be a positive number, got 0"},
      {"ui-server", "certificates", S("3,3"), "certificate ID 3 is listed more than once"},
  };
  // One Harness serves all rows, since the hooks are called directly and nothing is parsed.
  Harness h;
  for (const auto& c : cases) {
    // All rows share the one EXPECT line below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.option + " <- " + c.value.String());
    Arg& a = Harness::A(c.option, c.component);
    // A row naming an option that has no validate hook ends the test here instead of calling an
    // empty one.
    ASSERT_TRUE(a.validate);
    // An Error that holds nothing has an empty text, so one comparison covers accepted and refused
    // rows.
    EXPECT_EQ(a.validate(c.value).Text(), c.err);
  }
  // Given no value, a hook checks the current value.
  Arg& tags = Harness::A("tags");
  // Writing val directly goes round the hook, which is how a bad value can become the current one.
  // The first tag is good, so the error must come from the second, proving that the whole list is
  // checked.
  tags.val = S("ok,_bad");
  EXPECT_EQ(tags.validate(std::nullopt).Text(), tag + "_bad is not");
}

// A value out of its range is refused whichever source gives it: at start
// the start fails with the option's error, a push from the controller is
// refused and the value in force stays.
TEST(Hooks, RangesHoldForEverySource) {
  // The value is kept as text because all four sources deliver text. dataType is used by the
  // override record alone, and err must be the same whichever source supplied the value.
  struct Case {
    std::string option, value, dataType, err;
  };
  // The two util-samples rows differ in size as well as type: 200000000 fits in 32 bits and
  // 100000000000 does not, so a value cut to 32 bits before the range check would show up as a
  // different number in the error.
  const std::vector<Case> cases = {
      {"util-samples", "200000000", "int", "util-samples must be between 0 and 86400, was 200000000"},
      {"util-samples", "100000000000", "int64", "util-samples must be between 0 and 86400, was 100000000000"},
      {"hb-rate", "1ns", "time.duration", "hb-rate must be between 100ms and 24h0m0s, was 1ns"},
      {"status-rate", "10ms", "time.duration", "status-rate must be 0s (off) or between 1s and 24h0m0s, was 10ms"},
      {"stats-interval", "1us", "time.duration",
       "stats-interval must be 0s (off) or between 1s and 24h0m0s, was 1\u00b5s"},
  };
  // mkdtemp replaces the trailing X characters in place, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/hooks_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Built only after mkdtemp has run, because tmpl holds the real directory name from then on.
  const std::string dir = tmpl, conf = dir + "/agent.conf", override = dir + "/override.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + "=" + c.value);
    {
      // Each source gets its own block and Harness, so the one before it is destroyed first and a
      // failure points at a single source.
      Harness h;
      EXPECT_EQ(h.Parse({"-" + c.option + "=" + c.value}).Text(), c.err) << "argument";
    }
    {
      Harness h;
      // The stream is a temporary that is destroyed at the end of this statement, so the file is
      // flushed and closed before Parse reads it. Opening it also empties what the previous row
      // wrote.
      std::ofstream(conf) << "[agent]\n" << c.option << " = " << c.value << "\n";
      EXPECT_EQ(h.Parse({"-config=" + conf}).Text(), c.err) << "file";
    }
    {
      Harness h;
      // The harness supplies the environment from this map, so the process's real variables need
      // not be changed. GetEnvName turns the option name into the key.
      h.vars[GetEnvName(c.option)] = c.value;
      EXPECT_EQ(h.Parse({}).Text(), c.err) << "environment";
    }
    {
      Harness h;
      // A push arrives after a successful start, so the options are first brought to their
      // defaults. Error converts to true when it holds an error, hence ASSERT_FALSE for success.
      ASSERT_FALSE(h.Parse({}));
      // Kept to prove afterwards that the refused push did not touch the value in force.
      const std::string before = Harness::V(c.option);
      ds::Config rec;
      rec.Flag = c.option;
      rec.HasOverride = true;
      rec.Override = c.value;
      rec.DataType = c.dataType;
      rec.SetFrom = ds::FlagFromType{"override"};
      // Clears the path so that the exists check below speaks of this call alone. Removing a file
      // that is not there is no error.
      std::filesystem::remove(override);
      // The record is checked before anything is stored: a refusal must leave no file, no changed
      // value and no changed source, which the next three checks cover one by one.
      EXPECT_EQ(WriteOverrideConfig("agent", override, {rec}).Text(), c.err) << "override";
      EXPECT_FALSE(std::filesystem::exists(override));
      EXPECT_EQ(Harness::V(c.option), before);
      EXPECT_EQ(Harness::From(c.option), "default");
    }
  }
  std::filesystem::remove_all(dir);
}

// Tests the two list parsers directly for the values they return, which the validate table cannot
// see.
TEST(Hooks, ValueParsers) {
  // Traces host clean-up: " Shop.Test.:443 " loses its blanks, port and final dot and is lowered
  // to "shop.test", while "Org A" keeps its case and inner space. Brackets are dropped from IPv6
  // hosts with or without a port, so "[::2]" becomes "::2".
  auto hosts = ParseSSOOrgHosts(" Shop.Test.:443 = Org A ,[2001:db8::1]:8443=b, [::2]=c,x.test=d");
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(*hosts, (std::map<std::string, std::string>{
                        {"shop.test", "Org A"}, {"2001:db8::1", "b"}, {"::2", "c"}, {"x.test", "d"}}));
  // Blanks round a number and empty elements are skipped, and the result keeps the order given
  // instead of sorting.
  auto ids = ParseCertificateIDs(" 12, 7 ,,3");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<int64_t>{12, 7, 3}));
  // Only decimal digits count as a number, so a hexadecimal prefix is refused as unreadable. "-4"
  // below is readable but not positive, and therefore gets the other message.
  EXPECT_EQ(ParseCertificateIDs("0x10").error().Text(), "\"0x10\" is not a valid certificate ID");
  EXPECT_EQ(ParseCertificateIDs("-4").error().Text(), "certificate ID must be a positive number, got -4");
}

// The agent's set hooks, run by ParseFlags after all validate hooks.
TEST(Hooks, AgentSet) {
  struct Case {
    std::vector<std::string> args;
    // Only the options listed are compared. The source tells a given option from a derived one: a
    // value filled in by a set hook still counts as "default".
    std::map<std::string, std::pair<std::string, std::string>> want;  // option -> value, source
    std::string err;
  };
  const std::string A = "argument", Dflt = "default";
  const std::vector<Case> cases = {
      {{"-quorel-host=192.0.2.5:8080"},
       {{"quorel-host", {"192.0.2.5", A}},
        {"quorel-port", {"8080", Dflt}},
        {"quorel-invalidation-host", {"192.0.2.5", Dflt}},
        {"quorel-invalidation-port", {"8080", Dflt}},
        {"quorel-admin-host", {"192.0.2.5", Dflt}}}},
      {{"-quorel-host=cache:8080", "-quorel-port=9000", "-quorel-admin-host=adm"},
       {{"quorel-host", {"cache", A}}, {"quorel-port", {"9000", A}}, {"quorel-admin-host", {"adm", A}},
        {"quorel-invalidation-port", {"9000", Dflt}}}},
      {{"-quorel-port=9000", "-quorel-invalidation-port=7000"}, {{"quorel-invalidation-port", {"7000", A}}}},
      {{"-quorel-port=9000"}, {{"quorel-invalidation-port", {"9000", Dflt}}}},
      {{"-quorel-invalidation-host=inv:7001"},
       {{"quorel-invalidation-host", {"inv", A}}, {"quorel-invalidation-port", {"7001", Dflt}}}},
      // The invalidation port given equal to the cache port still takes the host's port.
      {{"-quorel-port=9000", "-quorel-invalidation-port=9000", "-quorel-invalidation-host=inv:7001"},
       {{"quorel-invalidation-port", {"7001", A}}}},
      {{"-quorel-port=9000", "-quorel-invalidation-port=7000", "-quorel-invalidation-host=inv:7001"},
       {{"quorel-invalidation-port", {"7000", A}}}},
      {{"-quorel-invalidation-host="}, {}, " is not a valid invalidation host and port"},
      {{"-quorel-host=a.shop.test:80"}, {}, "a.shop.test:80 is not a valid quorel host and port"},
      {{"-agent-name=edge-7"}, {{"agent-name", {"edge-7", A}}}},
      {{}, {{"agent-name", {"testhost", Dflt}}}},
      // The first failing validate hook in list order wins, before any set hook.
      {{"-hb-rate=0s", "-log=loud", "-quorel-invalidation-host="}, {}, "\"loud\" is not a valid logging level (error,warning,info,debug,quiet)."},
      {{"-hb-rate=0s", "-quorel-invalidation-host="}, {}, "heartbeat rate must be larger than 0s"},
  };
  for (const auto& c : cases) {
    // One row has no arguments, and indexing its empty vector would be undefined.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    Harness h;
    EXPECT_EQ(h.Parse(c.args).Text(), c.err);
    // Rows that expect an error list no options, so this loop does nothing for them.
    for (const auto& [name, vf] : c.want) {
      EXPECT_EQ(Harness::V(name), vf.first) << name;
      EXPECT_EQ(Harness::From(name), vf.second) << name;
    }
  }
}

// Without -agent-name the name comes from the host name, through three paths: sanitized with a log
// message, nothing usable left, and no host name at all.
TEST(Hooks, AgentNameFromHostName) {
  {
    Harness h;
    // The underscore and the dot are each replaced by a dash. The source stays "default" because
    // nobody gave the name.
    h.hostname = std::string("my_host.example");
    ASSERT_FALSE(h.Parse({}));
    EXPECT_EQ(GetAgentName(), "my-host-example");
    EXPECT_EQ(Harness::From("agent-name"), "default");
    EXPECT_EQ(LoggedTexts(false).front(),
              "hostname \"my_host.example\" is not a valid agent name, using sanitized name \"my-host-example\" instead");
  }
  {
    Harness h;
    // This host name has no letter or digit to build a name from, so the start must fail instead
    // of running with a name made of dashes.
    h.hostname = std::string("__.");
    EXPECT_EQ(h.Parse({}).Text(),
              "cannot derive a valid agent name from hostname \"__.\", try to set the agent name manually");
  }
  {
    Harness h;
    // The hostname member holds either a name or a failure, which lets a test simulate a failing
    // lookup.
    h.hostname = Fail(Error::New("boom"));
    Error err = h.Parse({});
    EXPECT_EQ(err.Text(), "cannot retrieve hostname, try to set the agent name manually. error: boom");
    // The cause must stay reachable through Unwrap and not only as part of the message text.
    EXPECT_EQ(err.Unwrap().Text(), "boom");
  }
}

TEST(Hooks, OtherComponentsSet) {
  {
    // The same host name is used in two ways: the router name is sanitized to "edge-1", while the
    // name server keeps "edge_1" as it is and the SOA master copies the name server.
    Harness h;
    h.hostname = std::string("edge_1");
    ASSERT_FALSE(h.Parse({}, "router"));
    EXPECT_EQ(GetRouterName(), "edge-1");
    EXPECT_EQ(GetRouterNS(), "edge_1");
    EXPECT_EQ(GetRouterSOAMasterNS(), "edge_1");
    EXPECT_EQ(LoggedTexts(false).front(),
              "hostname \"edge_1\" is not a valid router name, using sanitized name \"edge-1\" instead");
    // The host name set above does not reach this list, which still holds the harness's usual
    // "testhost".
    EXPECT_EQ(Harness::A("router-name", "router").detected, std::vector<std::string>{"testhost"});
  }
  {
    // With -ns given, the SOA master follows that value and not the host name.
    Harness h;
    ASSERT_FALSE(h.Parse({"-ns=ns1.test", "-router-name=r1"}, "router"));
    EXPECT_EQ(GetRouterSOAMasterNS(), "ns1.test");
  }
  {
    // Both the name server and the router name need the host name here, and the name server's
    // error is the one reported. The next two blocks give -ns so that the router name's own errors
    // can surface.
    Harness h;
    h.hostname = Fail(Error::New("boom"));
    EXPECT_EQ(h.Parse({}, "router").Text(), "name Server required, tried to use hostname but failed, boom");
  }
  {
    Harness h;
    h.hostname = std::string("___");
    EXPECT_EQ(h.Parse({"-ns=ns1"}, "router").Text(),
              "cannot derive a valid router name from hostname \"___\", try to set the router name manually");
  }
  {
    Harness h;
    h.hostname = Fail(Error::New("boom"));
    EXPECT_EQ(h.Parse({"-ns=ns1"}, "router").Text(),
              "cannot retrieve hostname, try to set the router name manually. error: boom");
  }
  {
    // The external address copies the HTTP address when it is not given. The following block
    // checks that explicit values are left alone.
    Harness h;
    ASSERT_FALSE(h.Parse({"-http-host=10.0.0.1", "-http-port=9999"}, "api-gw"));
    EXPECT_EQ(Harness::V("external-host", "api-gw"), "10.0.0.1");
    EXPECT_EQ(Harness::V("external-port", "api-gw"), "9999");
  }
  {
    Harness h;
    ASSERT_FALSE(h.Parse({"-external-host=ext", "-external-port=1"}, "api-gw"));
    EXPECT_EQ(Harness::V("external-host", "api-gw"), "ext");
    EXPECT_EQ(Harness::V("external-port", "api-gw"), "1");
  }
  {
    Harness h;
    ASSERT_FALSE(h.Parse({}, "corehub"));
    EXPECT_EQ(GetCorehubMaxJWTKeyAge(), 720h);
    // The text "30m" parses as a duration, so the refusal comes from the hook's one-hour minimum
    // and not from the parser.
    Harness h2;
    EXPECT_EQ(h2.Parse({"-max-key-age=30m"}, "corehub").Text(), "max-key-age must be at least one hour");
  }
  struct UI {
    std::string arg, option, value, out;
  };
  // Old boolean values are still understood in any letter case: true becomes a working default for
  // the header and false becomes empty, which disables it. The warning repeats the spelling that
  // was given. Any other text is taken as the header value without a warning. The last row checks
  // that giving only a host leaves the port at 8080.
  const std::vector<UI> ui = {
      {"-csp=TRUE", "csp", "default-src 'self'",
       "WARNING: \"TRUE\" as a value of -csp is deprecated, -csp now takes the policy itself.\n"},
      {"-csp=false", "csp", "",
       "WARNING: \"false\" as a value of -csp is deprecated, use an empty value to disable the header.\n"},
      {"-csp=default-src none", "csp", "default-src none", ""},
      {"-x-frame-options=true", "x-frame-options", "deny",
       "WARNING: \"true\" as a value of -x-frame-options is deprecated, -x-frame-options now takes the header value "
       "itself.\n"},
      {"-x-frame-options=False", "x-frame-options", "",
       "WARNING: \"False\" as a value of -x-frame-options is deprecated, use an empty value to disable the header.\n"},
      {"-http-host=h", "http-port", "8080", ""},
  };
  for (const auto& c : ui) {
    Harness h;
    ASSERT_FALSE(h.Parse({c.arg}, "ui-server"));
    EXPECT_EQ(Harness::V(c.option, "ui-server"), c.value) << c.arg;
    // An exact comparison, so rows with an empty out also prove that no warning was printed.
    EXPECT_EQ(h.out, c.out);
  }
}

}  // namespace
}  // namespace quorel::args
