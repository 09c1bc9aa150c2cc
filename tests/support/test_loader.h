// A module loader for tests: the specifier "<test> name" runs MM_name, found among
// the test executable's own exported symbols, so a test loads a built-in module
// through the real manager without the start-up loader.
#pragma once

#include "core/module.h"

#define TEST_LOADER_SIG "test"

void RegTestLoader(ModmanIface *mm);
void UnregTestLoader(ModmanIface *mm);
