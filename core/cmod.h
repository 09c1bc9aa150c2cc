// The loader of native modules, registered under the signature "c".
//
// Specifier: "<name>" for a module built into the executable, or "<file>:<name>"
// for a library module; <file> is either an absolute path used unchanged or a
// bare name searched as <cwd>/<dir>/<file>.so over localbin, bin, corebin, core.
// The module's entry is the exported symbol MM_<name>
//   EXPORT int MM_<name>(ModmanIface *mm, int action);
// and its optional information text the exported character array info_<name>
//   EXPORT const char info_<name>[] = "...";
#pragma once

#include "core/module.h"

// Main thread, before any module is loaded; keeps mm for the entry calls.
void RegCModLoader(ModmanIface *mm);
void UnregCModLoader();
