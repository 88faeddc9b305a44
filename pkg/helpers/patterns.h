// The shared table of compiled regular expressions. Every pattern is
// compiled once when the process starts; one that does not compile ends the
// process at start (see Regexp::MustCompile). Read-only afterwards, so any
// thread may use the table.
#pragma once

#include "helpers/regexp.h"

namespace quorel::helpers {

struct Patterns {
  // Host name: dot-separated labels of letters, digits and inner "-".
  Regexp FQDN;
  // One label of a TLS server name: 1 to 63 of letters, digits, "_", "-",
  // not starting or ending with "-".
  Regexp SNILabel;
  // Absolute path of "\w", "." and "-" elements, optional trailing "/".
  Regexp AbsPath;
  // Tag name of the "tags" option.
  Regexp TagName;
  // Compile-test output: the compiler's part, the message part, an
  // unreadable file.
  Regexp QTCCompiler;
  Regexp QTCMessage;
  Regexp QTCUnreadableFile;
  // Compile-test log: CLI status 106 and 300 lines, the CLI receive prefix.
  Regexp QTCCLI106;
  Regexp QTCCLI300;
  Regexp QTCCLIReceive;
  // Module file name (libqmod_<name>.<ext>).
  Regexp ModuleFile;
  // Version suffix after "plus-" in the version banner.
  Regexp VersionSuffix;
  // Version banner line of the cache server (multi-line).
  Regexp VersionBanner;
  // Child state in the cache server's status answer.
  Regexp ChildState;
  // Section name of the INI reader.
  Regexp INISection;
  // Statistics counter names: dynamic backends, s3, director.
  Regexp DynamicBackendCounter;
  Regexp S3Counter;
  Regexp DirectorCounter;
  // Group program name: split into its parts, and found inside a text.
  Regexp GroupProgramParts;
  Regexp GroupProgramInText;
  // Password inside a bus URL.
  Regexp BusURLPassword;
  // Plain name and the clean-up of a name.
  Regexp PlainName;
  Regexp NameCleanup;
};

// The table, built when the process starts.
const Patterns& SharedPatterns();

}  // namespace quorel::helpers
