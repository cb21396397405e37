// engine gathers what the run phase wires, for the files that wire it: the targets and their
// factory, the managers and the swimlane buddy registry. Each header says whether its part is
// safe to share.
#pragma once

#include "canary/buddy.h"     // IWYU pragma: export
#include "canary/factory.h"   // IWYU pragma: export
#include "canary/managers.h"  // IWYU pragma: export
#include "canary/targets.h"   // IWYU pragma: export
