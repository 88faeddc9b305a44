// The bus package: subjects, payload coding, the NatsHelper facade over
// nats.c, typed subscriptions, client options and URL masking.
#pragma once

#include "qnats/helper.h"
#include "qnats/options.h"
#include "qnats/payload.h"
#include "qnats/subject.h"
#include "qnats/typed.h"
#include "qnats/wrapper.h"
