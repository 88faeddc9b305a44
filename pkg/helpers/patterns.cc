#include "helpers/patterns.h"

namespace quorel::helpers {

namespace {

Patterns Build() {
  Patterns p;
  p.FQDN = Regexp::MustCompile(
      R"re(^(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9])$)re");
  p.SNILabel = Regexp::MustCompile(R"re(^[a-zA-Z0-9_]([a-zA-Z0-9_\-]{0,61}[a-zA-Z0-9_])?$)re");
  p.AbsPath = Regexp::MustCompile(R"re(^(/[\w.-]+)+/?$)re");
  p.TagName = Regexp::MustCompile(R"re(^[[:alnum:]][[:alnum:]_-]*$)re");
  p.QTCCompiler = Regexp::MustCompile(R"re(QCC-compiler:((.|\n)*)Running QCC)re");
  p.QTCMessage = Regexp::MustCompile(R"re(\nMessage:\n((.|\n)*)\n\n)re");
  p.QTCUnreadableFile = Regexp::MustCompile(R"re(Unable to read file '([^']+))re");
  p.QTCCLI106 = Regexp::MustCompile(R"re((?:.*\n){0,1}\*\*\s+v1\s+0\.\d+\s+CLI\s+106\s+<(.+?)>)re");
  p.QTCCLI300 = Regexp::MustCompile(R"re((?:.*\n){0,1}\*\*\s+v1\s+0\.\d+\s+CLI\s+300\s+<(.+?)>)re");
  p.QTCCLIReceive = Regexp::MustCompile(R"re((.*)CLI RX\|)re");
  p.ModuleFile = Regexp::MustCompile(R"re(.*libqmod_(.*)\..*)re");
  p.VersionSuffix = Regexp::MustCompile(R"re(plus-(.*?) )re");
  p.VersionBanner = Regexp::MustCompile(R"re((?m)^quorel-((?:plus-)?v?\d.*)$)re");
  p.ChildState = Regexp::MustCompile(R"re(Child in state (.*?)$)re");
  p.INISection = Regexp::MustCompile(R"re(^[A-Za-z0-9]([A-Za-z0-9-_.]*[A-Za-z0-9])?$)re");
  p.DynamicBackendCounter = Regexp::MustCompile(R"re(.hopkit.[a-zA-Z0-9]*.\()re");
  p.S3Counter = Regexp::MustCompile(R"re((s3\..*\.)(\(.*\))\.)re");
  p.DirectorCounter = Regexp::MustCompile(R"re((mixkit\.[^(]+)(\.\(.*\)))re");
  p.GroupProgramParts = Regexp::MustCompile(R"re((qg[0-9]*)(_[a-zA-Z0-9]*_[0-9]*))re");
  p.GroupProgramInText = Regexp::MustCompile(R"re(.*(qg[0-9]*_[a-zA-Z0-9]*_[0-9]*).*)re");
  p.BusURLPassword = Regexp::MustCompile(R"re((nats://)?(.*?:)(.*?)(@))re");
  p.PlainName = Regexp::MustCompile(R"re(^[a-zA-Z0-9\-]+$)re");
  p.NameCleanup = Regexp::MustCompile(R"re([^a-zA-Z0-9-]+)re");
  return p;
}

// Built during static initialisation so that a broken pattern stops the
// process before main runs; SharedPatterns also builds it on first use when
// another static initialiser asks first.
[[maybe_unused]] const Patterns& kBuiltAtStart = SharedPatterns();

}  // namespace

const Patterns& SharedPatterns() {
  static const Patterns p = Build();
  return p;
}

}  // namespace quorel::helpers
