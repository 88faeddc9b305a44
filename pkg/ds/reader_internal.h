// Helpers the JSON reader's sources share (reader.cc, decode.cc); not part of
// the package's interface.
#pragma once

#include <string>

#include "core/error.h"

namespace quorel::ds {

// s cut to the echo limit of error texts at a character boundary, with
// "..." when it was cut (or cut is set).
std::string CutEcho(std::string s, bool cut);
// An error whose text quotes a long value, cut for the message.
Error CutError(Error e);

}  // namespace quorel::ds
