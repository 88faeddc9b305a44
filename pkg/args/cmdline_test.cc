/*
 * Pins down how command lines are read: the flag grammar, the handling of retired and renamed
 * option names, and the layout of the usage listing. The first two tests are tables whose rows go
 * through a fresh Harness, which captures both output streams and the exit status, and then
 * compare option values as text. The last two call one layer directly: the registry's argument
 * rewrite and a bare FlagSet.
 */
#include "testutil_test.h"

namespace quorel::args {
namespace {

// Runs each argument list through a full parse for the agent. A row either parses silently and
// yields the values in want, or ends with an exit status and a message.
TEST(CommandLine, Grammar) {
  struct Case {
    std::vector<std::string> args;
    // Values are compared in their printed form, so 1h30m is expected as "1h30m0s" and the float
    // 1000000 as "1e+06".
    std::map<std::string, std::string> want;  // option -> value after parsing
    int status = -1;                          // exit status; -1: no exit
    std::string message;                      // first line on standard error
  };
  // Integer text may carry a base prefix, and a plain leading zero means octal: 017 gives 1*8 + 7
  // = 15. A duration needs a unit, so "5" fails, but a bare "0" is accepted. Where hb-rate stays
  // at 3s, its default, an earlier argument ended the flags and -hb-rate=9s was not looked at.
  const std::vector<Case> cases = {
      {{}, {{"hb-rate", "3s"}}},
      {{"-hb-rate", "4s"}, {{"hb-rate", "4s"}}},
      {{"--hb-rate=1h30m"}, {{"hb-rate", "1h30m0s"}}},
      {{"-max-backups", "-5"}, {{"max-backups", "-5"}}},  // a non-flag option takes the next argument as it is
      {{"-read-only"}, {{"read-only", "true"}}},
      {{"--read-only=F"}, {{"read-only", "false"}}},
      {{"-read-only=T", "-log-timestamp=0"}, {{"read-only", "true"}, {"log-timestamp", "false"}}},
      // A flag takes no next argument: "false" ends the flags.
      {{"-read-only", "false", "-hb-rate=9s"}, {{"read-only", "true"}, {"hb-rate", "3s"}}},
      {{"plain", "-hb-rate=9s"}, {{"hb-rate", "3s"}}},
      {{"--", "-hb-rate=9s"}, {{"hb-rate", "3s"}}},
      {{"-", "-hb-rate=9s"}, {{"hb-rate", "3s"}}},
      {{"-mgmt-port=0x1f"}, {{"mgmt-port", "31"}}},
      {{"-mgmt-port=0o17"}, {{"mgmt-port", "15"}}},
      {{"-mgmt-port=017"}, {{"mgmt-port", "15"}}},
      {{"-mgmt-port=0b101"}, {{"mgmt-port", "5"}}},
      {{"-mgmt-port", "+9"}, {{"mgmt-port", "9"}}},
      {{"-latitude=1e3", "-longitude", "-12.5"}, {{"latitude", "1000"}, {"longitude", "-12.5"}}},
      {{"-max-mbps-hard=1000000"}, {{"max-mbps-hard", "1e+06"}}},
      {{"-stats-interval=0"}, {{"stats-interval", "0s"}}},
      {{"-quorel-name", "-n"}, {{"quorel-name", "-n"}}},
      {{"-tags="}, {{"tags", ""}}},
      {{"-nope"}, {}, 2, "flag provided but not defined: -nope"},
      {{"-hb-rate=9s", "--nope=1"}, {}, 2, "flag provided but not defined: -nope"},
      {{"-mgmt-port=x"}, {}, 2, "invalid value \"x\" for flag -mgmt-port: parse error"},
      {{"-mgmt-port", "99999999999999999999"}, {}, 2,
       "invalid value \"99999999999999999999\" for flag -mgmt-port: value out of range"},
      {{"-hb-rate=5"}, {}, 2, "invalid value \"5\" for flag -hb-rate: parse error"},
      {{"-latitude=north"}, {}, 2, "invalid value \"north\" for flag -latitude: parse error"},
      {{"-read-only=yes"}, {}, 2, "invalid boolean value \"yes\" for -read-only: parse error"},
      {{"-hb-rate"}, {}, 2, "flag needs an argument: -hb-rate"},
      {{"---hb-rate=4s"}, {}, 2, "bad flag syntax: ---hb-rate=4s"},
      {{"-=4s"}, {}, 2, "bad flag syntax: -=4s"},
      {{"-h"}, {}, 0, "Usage of /usr/bin/quorel-agent:"},
      {{"--help"}, {}, 0, "Usage of /usr/bin/quorel-agent:"},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The brackets keep empty arguments and argument borders visible in the failure trace.
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    Harness h;
    Error err = h.Parse(c.args);
    EXPECT_EQ(h.status, c.status);
    // A row without an exit must also leave standard error empty, so a stray warning there fails
    // the test.
    if (c.status < 0) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(h.err, "");
    } else {
      // Help counts as an error for the caller too, although its exit status is 0.
      EXPECT_TRUE(err);
      // For the two help rows there is no message, so the first line is the heading of the listing
      // itself.
      EXPECT_EQ(h.err.substr(0, h.err.find('\n')), c.message);
      // The usage listing follows the message on standard error.
      EXPECT_NE(h.err.find("Usage of /usr/bin/quorel-agent:\n  -agent-name string\n"), std::string::npos);
    }
    // Rows that exit have an empty want, so nothing is compared for them.
    for (const auto& [name, value] : c.want) {
      EXPECT_EQ(Harness::V(name), value) << name;
    }
  }
}

// Checks old names in three forms: retired ones are dropped with a warning, renamed ones act under
// their new name, and a renamed one gives way when the new name is given as well.
TEST(CommandLine, RetiredAndRenamedNames) {
  // The warning shows the name with one dash even when the argument had two, as the row with
  // --agent-stats-filter=x checks.
  const std::string deprecated = "WARNING: The flag \"-%s\" has been DEPRECATED and is no longer used.\n";
  struct Case {
    std::string component;
    std::vector<std::string> args;
    std::map<std::string, std::string> want;
    // The complete expected output, so the number and order of the warnings matter too.
    std::string out;
  };
  // A retired option swallows the next argument unless that looks like a flag: "word" and even ""
  // vanish, while -hb-rate=4s is kept. Had "" been left in place, it would have ended the flags
  // and hb-rate would not be 4s. An inverted rename turns a bare -no-tls into
  // secure-cookies=false, and -no-tls=FALSE into true. Merged names are joined in the order given,
  // "a.test,b.test"; for other renames the last one wins, here 6s.
  const std::vector<Case> cases = {
      {"agent", {"-accounting", "word", "-hb-rate=4s"}, {{"hb-rate", "4s"}}, Sprintf(deprecated, "accounting")},
      {"agent", {"-accounting", "-hb-rate=4s"}, {{"hb-rate", "4s"}}, Sprintf(deprecated, "accounting")},
      {"agent", {"-accounting", "", "-hb-rate=4s"}, {{"hb-rate", "4s"}}, Sprintf(deprecated, "accounting")},
      {"agent", {"--agent-stats-filter=x", "-qclgroup-stats-filter"}, {},
       Sprintf(deprecated, "agent-stats-filter") + Sprintf(deprecated, "qclgroup-stats-filter")},
      {"agent", {"-accounting-stats-keys=a", "-accounting-stats-filter", "b"}, {},
       Sprintf(deprecated, "accounting-stats-keys") + Sprintf(deprecated, "accounting-stats-filter")},
      {"ui-server", {"-app-log-level", "debug"}, {{"log", "debug"}},
       "WARNING: The flag \"-app-log-level\" has been renamed to \"-log\", please update your configuration.\n"},
      {"ui-server", {"-no-tls"}, {{"secure-cookies", "false"}},
       "WARNING: The flag \"-no-tls\" has been renamed to \"-secure-cookies\", please update your configuration.\n"},
      {"ui-server", {"-no-tls=FALSE"}, {{"secure-cookies", "true"}},
       "WARNING: The flag \"-no-tls\" has been renamed to \"-secure-cookies\", please update your configuration.\n"},
      {"ui-server", {"-app-compress"}, {{"compress", "true"}},
       "WARNING: The flag \"-app-compress\" has been renamed to \"-compress\", please update your configuration.\n"},
      {"ui-server", {"-csrf-trusted-origins=a.test", "--cors-allowed-origins", "b.test"}, {{"trusted-origins", "a.test,b.test"}},
       "WARNING: The flag \"-csrf-trusted-origins\" has been renamed to \"-trusted-origins\", please update your "
       "configuration.\n"
       "WARNING: The flag \"-cors-allowed-origins\" has been renamed to \"-trusted-origins\", please update your "
       "configuration.\n"},
      {"ui-server", {"-http-read-timeout=5s", "-http-read-timeout=6s"}, {{"read-timeout", "6s"}},
       "WARNING: The flag \"-http-read-timeout\" has been renamed to \"-read-timeout\", please update your "
       "configuration.\n"
       "WARNING: The flag \"-http-read-timeout\" has been renamed to \"-read-timeout\", please update your "
       "configuration.\n"},
      {"ui-server", {"-app-cache=false", "-cache=true"}, {{"cache", "true"}},
       "WARNING: The flag \"-app-cache\" has been renamed to \"-cache\", please update your configuration.\n"
       "WARNING: \"-cache\" was also given, the deprecated equivalent was ignored.\n"},
      {"ui-server", {"-csrf", "x", "-hsts-max-age=5", "-log=error"}, {{"log", "error"}},
       Sprintf(deprecated, "csrf") + Sprintf(deprecated, "hsts-max-age")},
      {"ui-server", {"-accounting"}, {}, Sprintf(deprecated, "accounting")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Harness h;
    // The assertion ends the whole test at the first row that fails to parse, since its values
    // would mean nothing.
    ASSERT_FALSE(h.Parse(c.args, c.component));
    EXPECT_EQ(h.status, -1);
    EXPECT_EQ(h.out, c.out);
    for (const auto& [name, value] : c.want) {
      EXPECT_EQ(Harness::V(name, c.component), value) << name;
      // A renamed option must report the command line as its source, just as if the new name had
      // been typed.
      EXPECT_EQ(Harness::From(name, c.component), "argument") << name;
    }
  }
  // Rename rules belong to their component: the agent does not know them.
  Harness h;
  // Without a rule the old name is simply an unknown flag: status 2 and no rename warning.
  EXPECT_TRUE(h.Parse({"-app-log-level=debug"}));
  EXPECT_EQ(h.status, 2);
  EXPECT_EQ(h.out, "");
}

// Calls the rewrite directly to see the argument list it produces, which the table tests see just
// through its effects.
TEST(CommandLine, RewriteAppendsRenamedAfterTheRest) {
  Harness h;
  Registry& r = Registry::Get();
  std::set<std::string> known{"log", "cache"};
  // The rewrite runs with the environment of the last ParseFlags.
  ASSERT_FALSE(h.Parse({}, "ui-server"));
  auto got = r.rewriteArgs({"-app-log-level", "info", "file", "-log=x", "-api-timeout=3s"}, known, "ui-server");
  // The old log name and its value "info" are gone because -log=x is present, even though it comes
  // later. The renamed timeout moves behind all the other arguments, including the plain word
  // "file".
  EXPECT_EQ(got, (std::vector<std::string>{"file", "-log=x", "-compile-timeout=3s"}));
}

// Builds a FlagSet by hand, without the option table, to fix the exact text of the listing for
// each kind of value.
TEST(CommandLine, UsageLayout) {
  // The names are defined out of order on purpose of the check: the expected listing is sorted by
  // name.
  FlagSet f;
  f.Define("b", Value::OfBool(false), " A flag.");
  f.Define("on", Value::OfBool(true), " On.");
  // The line break in this help text must be followed by the same indent, with the default after
  // the last line.
  f.Define("port", Value::OfInt(8080), " Port.\n [ENV: P]");
  f.Define("zero", Value::OfInt(0), " Zero.");
  f.Define("name", Value::OfString("a \"b\""), " Name.");
  f.Define("empty", Value::OfString(""), " Empty.");
  f.Define("rate", Value::OfDuration(std::chrono::seconds(90)), " Rate.");
  f.Define("off", Value::OfDuration(Duration(0)), " Off.");
  f.Define("ratio", Value::OfFloat64(2.5), " Ratio.");
  f.Define("size", Value::OfInt64(64), " Size.");
  f.Define("count", Value::OfUint64(3), " Count.");
  // Defaults equal to the zero of their kind (false, 0, "", 0s) are not shown. Text defaults are
  // quoted with inner quotes escaped, and 90 seconds prints as 1m30s. A bool has no kind word
  // after its name.
  EXPECT_EQ(f.Usage("prog"),
            "Usage of prog:\n"
            "  -b\n    \t A flag.\n"
            "  -count uint\n    \t Count. (default 3)\n"
            "  -empty string\n    \t Empty.\n"
            "  -name string\n    \t Name. (default \"a \\\"b\\\"\")\n"
            "  -off duration\n    \t Off.\n"
            "  -on\n    \t On. (default true)\n"
            "  -port int\n    \t Port.\n    \t [ENV: P] (default 8080)\n"
            "  -rate duration\n    \t Rate. (default 1m30s)\n"
            "  -ratio float\n    \t Ratio. (default 2.5)\n"
            "  -size int\n    \t Size. (default 64)\n"
            "  -zero int\n    \t Zero.\n");
}

}  // namespace
}  // namespace quorel::args
