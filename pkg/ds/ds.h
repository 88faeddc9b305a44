// The shared records and their codec, in one include.
#pragma once

#include "ds/certificate.h"
#include "ds/codec.h"
#include "ds/debug.h"
#include "ds/deploy.h"
#include "ds/status.h"
#include "ds/textforms.h"
#include "ds/values.h"
