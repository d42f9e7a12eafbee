#pragma once
// The guard type lives with the module-boundary types, since registrations handed to other modules
// return it.
#include "kiv/scope_guard.h"
