/*
 * Runs ParseFlags against a made-up environment and checks values, sources, messages and exit
 * behaviour. A test fills the Harness with variables, host data and arguments, calls Parse, and
 * then reads the outcome from the process-wide registry through the Harness helpers or the
 * generated getters. Because that registry is shared, each table case makes its own Harness and
 * checks its results before the next one starts. Changes to an option record must come between
 * creating the Harness and calling Parse, since Parse registers the flags.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "testutil_test.h"

namespace quorel::args {
namespace {

// A temporary configuration file.
class ConfigFile {
 public:
  // mkdtemp writes the final name over the X's, so the template has to be a writable array.
  // ADD_FAILURE is used because the ASSERT macros return from the function, which a constructor
  // does not allow.
  explicit ConfigFile(const std::string& text) {
    char dir[] = "/tmp/args_test.XXXXXX";
    if (!mkdtemp(dir)) ADD_FAILURE() << "mkdtemp";
    dir_ = dir;
    path_ = dir_ + "/agent.conf";
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(path_) << text;
  }
  ~ConfigFile() {
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// Follows one option, hb-rate, through every source, alone and in competition. The last case has a
// file that is named only by a variable and must therefore not be read.
TEST(ParseFlags, Precedence) {
  struct Case {
    std::string name;
    // Without a value no file is written and no -config is passed, which differs from an empty
    // file.
    std::optional<std::string> file;  // configuration file given with -config
    // The value "$CONF" stands for the path of the case's file, which is known only once the file
    // exists.
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string value, from;  // of hb-rate
  };
  const std::string E = "QUOREL_CONTROLLER_HB_RATE";
  // Keys above the first section header count as global, so "hb-rate = 5s" before "[agent]" beats
  // the 4s inside it. With 5s in the file, 6s in the environment and 7s as an argument, 7s is
  // expected.
  const std::vector<Case> cases = {
      {"default", std::nullopt, {}, {}, "3s", "default"},
      {"file, agent section", "[agent]\nhb-rate = 4s\n", {}, {}, "4s", "file"},
      {"file, global beats agent", "[agent]\nhb-rate = 4s\n[global]\nhb-rate = 5s\n", {}, {}, "5s", "file"},
      {"file, global before agent", "hb-rate = 5s\n[agent]\nhb-rate = 4s\n", {}, {}, "5s", "file"},
      {"file, empty global counts as not given", "[agent]\nhb-rate = 4s\n[global]\nhb-rate =\n", {}, {}, "4s", "file"},
      {"file, empty agent value", "[agent]\nhb-rate =\n", {}, {}, "3s", "default"},
      {"file, key case", "[Agent]\nHB-RATE = 4s\n", {}, {}, "4s", "file"},
      {"environment beats file", "[global]\nhb-rate = 5s\n", {{E, "6s"}}, {}, "6s", "environment"},
      {"empty environment counts as not given", "[agent]\nhb-rate = 4s\n", {{E, ""}}, {}, "4s", "file"},
      {"command line beats all", "[global]\nhb-rate = 5s\n", {{E, "6s"}}, {"-hb-rate=7s"}, "7s", "argument"},
      {"command line equal to the default", std::nullopt, {{E, "6s"}}, {"-hb-rate", "3s"}, "3s", "argument"},
      {"config only from the environment loads no file", "[agent]\nhb-rate = 4s\n",
       {{"QUOREL_CONTROLLER_CONFIG", "$CONF"}}, {}, "3s", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Declared outside the if so that the file still exists while Parse reads it.
    std::optional<ConfigFile> file;
    if (c.file) file.emplace(*c.file);
    std::vector<std::string> args = c.args;
    h.vars = c.env;
    for (auto& [k, v] : h.vars) {
      // Dereferences the file, so a case that uses "$CONF" must also supply one.
      if (v == "$CONF") v = file->path();
    }
    // A case that names the file by variable gets no -config argument; adding one would load the
    // file and hide what the case checks.
    if (file && !h.vars.contains("QUOREL_CONTROLLER_CONFIG")) {
      args.insert(args.begin(), {"-config", file->path()});
    }
    ASSERT_FALSE(h.Parse(args));
    EXPECT_EQ(Harness::V("hb-rate"), c.value);
    EXPECT_EQ(Harness::From("hb-rate"), c.from);
    // The typed getter must agree with the stored value, not just with its text form.
    EXPECT_EQ(GetHbRate(), Harness::A("hb-rate").getVal()->Dur());
    // The snapshot is the value and source after parsing.
    EXPECT_EQ(Harness::A("hb-rate").originalVal, Harness::A("hb-rate").getVal());
    EXPECT_EQ(Harness::A("hb-rate").originalFrom.value, c.from);
  }
}

// The variable does change the option, as its source shows, but ParseFlags has looked at the flag
// before the environment is applied and prints nothing.
TEST(ParseFlags, GenerateConfigOnlyFromCommandLine) {
  {
    Harness h;
    h.vars["QUOREL_CONTROLLER_GENERATE_CONFIG"] = "true";
    ASSERT_FALSE(h.Parse({}));
    EXPECT_EQ(h.out, "");
    EXPECT_EQ(Harness::From("generate-config"), "environment");
  }
  {
    Harness h;
    // The bare flag counts as true, and the configuration goes to the captured output after a
    // successful parse.
    ASSERT_FALSE(h.Parse({"-generate-config"}));
    EXPECT_TRUE(h.out.starts_with("# Arguments that supports override via API"));
    EXPECT_TRUE(GetGenConfigFile());
  }
}

TEST(ParseFlags, AllDefaults) {
  Harness h;
  ASSERT_FALSE(h.Parse({}));
  const auto& list = Registry::Get().getArrayForType("agent");
  // The exact count is part of the check: adding or removing an agent option needs a new number
  // here. ASSERT stops the test early, before the loop compares a wrong list.
  ASSERT_EQ(list.size(), 66u);
  for (const Arg* a : list) {
    SCOPED_TRACE(a->Name);
    EXPECT_EQ(a->getFrom(), kFromDefault);
    EXPECT_EQ(a->originalFrom, kFromDefault);
    // Derived values keep the source "default".
    if (a->Name == "agent-name") {
      EXPECT_EQ(a->getVal(), Value::OfString("testhost"));
    } else if (a->Name == "quorel-invalidation-host") {
      EXPECT_EQ(a->getVal(), Value::OfString("127.0.0.1"));
    } else {
      EXPECT_EQ(a->getVal(), a->Default);
    }
    EXPECT_EQ(a->originalVal, a->getVal());
  }
  // Getters that combine or derive values are checked apart from the stored options, here the host
  // name with port 4222.
  EXPECT_EQ(GetNatsServer(), "testhost:4222");
  EXPECT_EQ(GetMgmtHost(), "testhost");
  EXPECT_EQ(GetAgentInvalidationHost(), "127.0.0.1");  // derived from quorel-host
  EXPECT_EQ(GetStaticTags(), std::vector<std::string>{});
  // 43 bytes cover the first three counters, their commas and one letter of the fourth. The 27
  // commas below mean 28 counters in all.
  EXPECT_EQ(GetAgentStatsFilter().substr(0, 43), "MAIN.uptime,MAIN.sess_conn,MAIN.sess_fail,M");
  const std::string filter = GetAgentStatsFilter();
  EXPECT_EQ(std::count(filter.begin(), filter.end(), ','), 27);
}

// ParseFlags returns before it looks at the arguments, so even an undefined flag is no error. The
// status still being -1 shows that exit was not called.
TEST(ParseFlags, UnknownComponentParsesNothing) {
  Harness h;
  EXPECT_FALSE(h.Parse({"-whatever"}, "nosuch"));
  EXPECT_EQ(h.status, -1);
  EXPECT_TRUE(Registry::Get().getArrayForType("nosuch").empty());
}

// Nothing is parsed here: the lists, shared records and descriptions must be right as soon as the
// registry exists.
TEST(ParseFlags, Lists) {
  Harness h;
  Registry& r = Registry::Get();
  EXPECT_EQ(r.getArrayForType("api-gw").size(), 34u);
  EXPECT_EQ(r.getArrayForType("router").size(), 68u);
  EXPECT_EQ(r.getArrayForType("corehub").size(), 72u);
  EXPECT_EQ(r.getArrayForType("ui-server").size(), 45u);
  // One record for options of the same name, except the per-component ones.
  EXPECT_EQ(r.getArgForName("agent", "hb-rate"), r.getArgForName("router", "hb-rate"));
  EXPECT_EQ(r.getArgForName("agent", "log"), r.getArgForName("ui-server", "log"));
  EXPECT_EQ(r.getArgForName("api-gw", "compile-timeout"), r.getArgForName("ui-server", "compile-timeout"));
  // These options have their own record in each component. A set of pointers drops duplicates, so
  // one shared record would make it smaller than the number of lists that have the option.
  for (const char* n : {"base-dir", "http-host", "http-port", "https-port", "request-log"}) {
    std::set<Arg*> records;
    int lists = 0;
    for (const char* c : {"agent", "api-gw", "router", "corehub", "ui-server"}) {
      if (Arg* a = r.getArgForName(c, n)) {
        records.insert(a);
        lists++;
      }
    }
    EXPECT_EQ(static_cast<int>(records.size()), lists) << n;
  }
  // The default is asked for per component.
  EXPECT_EQ(r.defaultFor("ui-server", *r.getArgForName("ui-server", "http-port")), Value::OfInt(8080));
  // Compared before any parse, because registering the flags re-flows Descr and adds the
  // environment line.
  EXPECT_EQ(Harness::A("mod-admin-user", "corehub").Descr,
            "Create a new or update existing system administrator. Automatic creation with "
            "QUOREL_CONTROLLER_SYSTEM_ADMIN_USER and QUOREL_CONTROLLER_SYSTEM_ADMIN_PASS.");
  EXPECT_EQ(Harness::A("reset-mfa", "corehub").Descr,
            "Reset MFA for a system administrator. Username via QUOREL_CONTROLLER_SYSTEM_ADMIN_USER.");
  EXPECT_TRUE(CanOverrideForName("agent", "hb-rate"));
  EXPECT_FALSE(CanOverrideForName("agent", "quorel-host"));
  // An unknown option gives false, the same as a known one that can't be overridden.
  EXPECT_FALSE(CanOverrideForName("agent", "no-such"));
  EXPECT_EQ(GetPrivateTokenName(), "private-token");
  EXPECT_EQ(GetEnvName("quorel-admin-port"), "QUOREL_CONTROLLER_QUOREL_ADMIN_PORT");
}

// Parsing succeeds although no value is usable. Text such as "north", or a duration without a unit
// such as "5", leaves zero; 20-digit numbers stop at the limits of int64. The source is still the
// environment, since the variable was chosen before the conversion failed.
TEST(ParseFlags, EnvironmentValuesThatDoNotConvert) {
  Harness h;
  h.vars = {{"QUOREL_CONTROLLER_LATITUDE", "north"},
            {"QUOREL_CONTROLLER_READ_ONLY", "yes"},
            {"QUOREL_CONTROLLER_STATUS_RATE", "5"},
            {"QUOREL_CONTROLLER_MGMT_PORT", "99999999999999999999"},
            {"QUOREL_CONTROLLER_NATS_PING_OUTS", "-99999999999999999999"}};
  ASSERT_FALSE(h.Parse({}));
  EXPECT_EQ(Harness::V("latitude"), "0");
  EXPECT_EQ(Harness::From("latitude"), "environment");
  EXPECT_EQ(Harness::V("read-only"), "false");
  EXPECT_EQ(Harness::V("status-rate"), "0s");
  EXPECT_EQ(GetMgmtPort(), INT64_MAX);
  EXPECT_EQ(GetNatsPingOuts(), INT64_MIN);
}

// Empty strings given on purpose: refused when the option's default is not empty, accepted when
// the default is empty too or the option allows it. The parentheses in the message hold the
// refused value, so they are empty.
TEST(ParseFlags, MissingParameter) {
  struct Case {
    std::string component;
    std::vector<std::string> args;
    std::string err;
  };
  // The second case passes the empty value as an argument of its own, the others after "=".
  const std::vector<Case> cases = {
      {"agent", {"-user="}, "Missing parameter: user ()"},
      {"agent", {"-secure-create-fs-group", ""}, "Missing parameter: secure-create-fs-group ()"},
      {"agent", {"-quorel-name="}, ""},  // empty default: empty accepted
      {"ui-server", {"-csp="}, ""},      // allows empty values
      {"ui-server", {"-static-path="}, "Missing parameter: static-path ()"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Text() of a success is empty, so one comparison covers both outcomes.
    EXPECT_EQ(h.Parse(c.args, c.component).Text(), c.err) << c.args[0];
  }
}

TEST(ParseFlags, ConfigurationFileErrors) {
  struct Case {
    std::string text;
    std::string warning;  // logged; the file is then not used at all
  };
  // Both files have a good hb-rate line before the faulty one, yet 3s is expected, which proves
  // that nothing of a broken file is kept. In the second, the key above any header has already
  // opened the global section, so the explicit header is a duplicate.
  const std::vector<Case> cases = {
      {"[agent]\nhb-rate = 4s\nbroken\n", "No valid key-value separator found here: broken"},
      {"hb-rate = 4s\n[global]\n", "Duplicate section names not allowed: [global]"},
  };
  for (const auto& c : cases) {
    Harness h;
    ConfigFile f(c.text);
    // A broken file is only a warning; the parse itself succeeds.
    ASSERT_FALSE(h.Parse({"-config", f.path()}));
    EXPECT_EQ(Harness::V("hb-rate"), "3s");
    auto warnings = LoggedTexts(false);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(), c.warning);
  }
  Harness h;
  // A missing file is treated like a broken one: logged, with no error returned.
  ASSERT_FALSE(h.Parse({"-config=/nonexistent/agent.conf"}));
  EXPECT_EQ(LoggedTexts(false).front(), "open /nonexistent/agent.conf: no such file or directory");

  // No comment is removed from a value line.
  Harness h2;
  ConfigFile f("[agent]\nlog = debug # comment\n");
  // Unlike a broken file, this one loads, and the value taken from it is refused, so the parse
  // returns an error.
  EXPECT_EQ(h2.Parse({"-config", f.path()}).Text(),
            "\"debug # comment\" is not a valid logging level (error,warning,info,debug,quiet).");
}

// Checks only the detected lists, which hold what was found on the host next to the options' real
// values.
TEST(ParseFlags, DetectedValues) {
  Harness h;
  // eth1 has no addresses: it adds to util-nics but to neither address list.
  h.host.Interfaces = {{"eth0", "192.0.2.7", "2001:db8::7"}, {"eth1", "", ""}};
  // Filled by position: secret file, admin host, admin port, instance name, listen host, listen
  // port. The empty listen host is what suppresses the base URL below.
  h.quorel = {"/etc/secret", "127.0.0.1", "6082", "inst", "", "6081"};
  ASSERT_FALSE(h.Parse({}));
  using L = std::vector<std::string>;
  EXPECT_EQ(Harness::A("agent-name").detected, L{"testhost"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(Harness::A("util-nics").detected, (L{"eth0", "eth1"}));
  EXPECT_EQ(Harness::A("ipv4").detected, L{"192.0.2.7"});
  EXPECT_EQ(Harness::A("ipv6").detected, L{"2001:db8::7"});
  EXPECT_EQ(Harness::A("quorel-admin-host").detected, L{"127.0.0.1"});
  EXPECT_EQ(Harness::A("quorel-admin-port").detected, L{"6082"});
  EXPECT_EQ(Harness::A("quorel-host").detected, L{""});  // empty texts are kept
  EXPECT_EQ(Harness::A("quorel-invalidation-port").detected, L{"6081"});
  EXPECT_EQ(Harness::A("quorel-secret").detected, L{"/etc/secret"});
  EXPECT_EQ(Harness::A("quorel-name").detected, L{"inst"});
  EXPECT_TRUE(Harness::A("base-url").detected.empty());  // no listen host

  // The other half of the base URL check: with both a listen host and a port, the URL has both.
  Harness h2;
  h2.quorel.ListenHost = "10.0.0.1";
  h2.quorel.ListenPort = "80";
  ASSERT_FALSE(h2.Parse({}));
  EXPECT_EQ(Harness::A("base-url").detected, L{"http://10.0.0.1:80"});
}

// The help text is re-flowed at registration: lines of at most 73 bytes of
// words, each line starting with a blank, then the environment line.
TEST(ParseFlags, HelpReflow) {
  const std::string nine = "aaaaaaaaa";
  // One byte over the limit. As the first word it forces a break before anything was written,
  // hence the leading newline in its expected text.
  const std::string longWord(74, 'x');
  struct Case {
    std::string descr, want;
  };
  // The last case has a tab, which separates words just as a blank does, and its own "[ENV:" part,
  // so no second one is added.
  const std::vector<Case> cases = {
      {"Quorel instance name.", " Quorel instance name.\n [ENV: QUOREL_CONTROLLER_QUOREL_NAME]"},
      // Seven words of 9 bytes make 70; "bbb" still fits (73 is not over), "c" does not.
      {nine + " " + nine + " " + nine + " " + nine + " " + nine + " " + nine + " " + nine + " bbb  c",
       " " + nine + " " + nine + " " + nine + " " + nine + " " + nine + " " + nine + " " + nine +
           " bbb\n c\n [ENV: QUOREL_CONTROLLER_QUOREL_NAME]"},
      {longWord + " end", "\n " + longWord + "\n end\n [ENV: QUOREL_CONTROLLER_QUOREL_NAME]"},
      {"Name.\t[ENV: OTHER]", " Name. [ENV: OTHER]"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Replaced after the Harness exists and before Parse, because the text is re-flowed while the
    // flags are defined.
    Harness::A("quorel-name").Descr = c.descr;
    ASSERT_FALSE(h.Parse({}));
    EXPECT_EQ(Harness::A("quorel-name").Descr, c.want);
    // The usage listing and the record must hold the same text.
    EXPECT_EQ(Registry::Get().flags().Lookup("quorel-name")->Usage, c.want);
  }
  Harness h;
  ASSERT_FALSE(h.Parse({}));
  // The short description is not re-flowed; it is what the generated configuration prints.
  EXPECT_EQ(Harness::A("hb-rate").shortDescr, "Heartbeat sending rate.");
}

// Each case names the option to look at and the complete output expected, so an additional or
// missing warning fails as well.
TEST(ParseFlags, LegacyEnvironmentOfUIServer) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string option, value, from, out;
  };
  // A current variable wins over a legacy one and then causes no warning, and an empty legacy
  // variable counts as not given. NO_TLS maps to secure-cookies with its meaning reversed: "TRUE"
  // gives false, "0" gives true.
  const std::vector<Case> cases = {
      {{{"QUOREL_UI_SERVER_APP_LOG_LEVEL", "debug"}}, "log", "debug", "environment",
       "WARNING: The environment variable \"QUOREL_UI_SERVER_APP_LOG_LEVEL\" has been renamed to "
       "\"QUOREL_CONTROLLER_LOG\", please update your configuration.\n"},
      // Candidates in sorted order: app-log-level before log.
      {{{"QUOREL_UI_SERVER_APP_LOG_LEVEL", "error"}, {"QUOREL_UI_SERVER_LOG", "info"}}, "log", "error", "environment",
       "WARNING: The environment variable \"QUOREL_UI_SERVER_APP_LOG_LEVEL\" has been renamed to "
       "\"QUOREL_CONTROLLER_LOG\", please update your configuration.\n"},
      {{{"QUOREL_UI_SERVER_LOG", "info"}}, "log", "info", "environment",
       "WARNING: The environment variable \"QUOREL_UI_SERVER_LOG\" has been renamed to "
       "\"QUOREL_CONTROLLER_LOG\", please update your configuration.\n"},
      {{{"QUOREL_CONTROLLER_LOG", "info"}, {"QUOREL_UI_SERVER_APP_LOG_LEVEL", "debug"}}, "log", "info", "environment", ""},
      {{{"QUOREL_UI_SERVER_NO_TLS", "TRUE"}}, "secure-cookies", "false", "environment",
       "WARNING: The environment variable \"QUOREL_UI_SERVER_NO_TLS\" has been renamed to "
       "\"QUOREL_CONTROLLER_SECURE_COOKIES\", please update your configuration.\n"},
      {{{"QUOREL_UI_SERVER_NO_TLS", "0"}}, "secure-cookies", "true", "environment",
       "WARNING: The environment variable \"QUOREL_UI_SERVER_NO_TLS\" has been renamed to "
       "\"QUOREL_CONTROLLER_SECURE_COOKIES\", please update your configuration.\n"},
      {{{"QUOREL_UI_SERVER_APP_LOG_LEVEL", ""}}, "log", "warning", "default", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.vars = c.env;
    ASSERT_FALSE(h.Parse({}, "ui-server"));
    EXPECT_EQ(Harness::V(c.option, "ui-server"), c.value);
    EXPECT_EQ(Harness::From(c.option, "ui-server"), c.from);
    EXPECT_EQ(h.out, c.out);
  }
  // The agent reads no legacy variables.
  Harness h;
  h.vars["QUOREL_UI_SERVER_LOG"] = "debug";
  ASSERT_FALSE(h.Parse({}));
  EXPECT_EQ(GetLog(), "warning");
}

TEST(ParseFlags, ErrorSetters) {
  Harness h;
  ASSERT_FALSE(h.Parse({}));
  // Pairs each setter with the option it must reach, so a setter wired to the wrong name fails
  // here.
  const std::vector<std::pair<void (*)(std::string), std::string>> setters = {
      {SetPrivateTokenError, "private-token"},  {SetAgentBaseURLError, "base-url"},
      {SetAgentStatsFilterError, "stats-filter"}, {SetAgentSecureCreateFSGroupError, "secure-create-fs-group"},
      {SetAgentUtilNICsError, "util-nics"},      {SetAgentNicMaxMbpsError, "nic-max-mbps"},
  };
  // Every setter is called twice: the first text must arrive on the option's record, and the empty
  // one must clear it again.
  for (const auto& [set, name] : setters) {
    set("bad " + name);
    EXPECT_EQ(Harness::A(name).getErr(), "bad " + name);
    set("");
    EXPECT_EQ(Harness::A(name).getErr(), "");
  }
}

}  // namespace
}  // namespace quorel::args
