// The module's registration record and its two exported entry points.
#pragma once

#include "host/host_services.h"

#define QOVRAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace qovran {
extern host::ModuleRecord module_record;
}

QOVRAN_EXPORT void _INIT__MURVELTIX();
QOVRAN_EXPORT void _RELOAD__QOVRAN();
