// The intake of a deploy record: the first step of a deploy, before
// anything is staged. A record refused here changes nothing.
//
// The texts of a deploy record are written into the routing program and
// into CLI command lines.
//
// The root routing program quotes group names, host names, labels and
// program names in its own text, and the start-up command file repeats
// labels, file names and digests as CLI arguments. A value that such a
// quoted text or command line cannot hold would break the program that
// serves every group, or start a command of its own; the record is refused
// at intake instead, with an error that names the field.
//
//   if (Error e = deploy::CheckDeployIntake(record)) return fail(e);   // a deploy
//   if (Error e = deploy::CheckDeployTexts(record)) ...;              // a stored record
#pragma once

#include "core/error.h"
#include "ds/deploy.h"

namespace quorel::agent::deploy {

// Refuses a record whose texts hold a double quote, a backslash, a control
// character (line breaks and NUL included), or, in a field that must stay
// one word (host names, labels, file names and directories, digests), a
// blank. Empty values pass. The error reads "invalid <field> %q of QCLGroup
// %d: it holds <what>", the field as "Domains[1].FQDN" or
// "Includes[0].Label".
Error CheckDeployTexts(const ds::QCLDeploy& record);

// The intake check of a deploy record: its texts (CheckDeployTexts), every
// file's path inside the group's directory, and every file digest as 64
// lower-case hex digits ("invalid MainQCL.SHA %q of QCLGroup %d: it is not
// 64 lower-case hex digits"). The deployment's own SHA is the controller's
// text and only echoed.
Error CheckDeployIntake(const ds::QCLDeploy& record);

}  // namespace quorel::agent::deploy
