// The option table of the control plane's components and its parsing.
#pragma once

#include "args/accessors.h"
#include "args/arg.h"
#include "args/registry.h"
#include "args/value.h"
