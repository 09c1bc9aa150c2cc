// The loader of native modules, registered under the signature "c".
//
// Specifier: "<name>" for a module built into the executable, or "<file>:<name>"
// for a library module; <file> is a relative name searched as <cwd>/<dir>/<file>.so
// over localbin, bin, corebin, core. A staff member may name a library, so one outside
// those folders (an absolute <file>, or one with a ".." component) is refused with a
// level M line before anything is opened.
// The module's entry is the exported symbol MM_<name>
//   EXPORT int MM_<name>(ModmanIface *mm, int action);
// and its optional information text the exported character array info_<name>
//   EXPORT const char info_<name>[] = "...";
#pragma once

#include <string.h>

#include "core/module.h"

// Main thread, before any module is loaded; keeps mm for the entry calls.
void RegCModLoader(ModmanIface *mm);
void UnregCModLoader();

// Fills path with the first existing candidate for a library's <file> over the folders
// above; 0 when there is none.
int CModFindLibrary(char *path, size_t len, const char *file);

// Whether the <file> of a specifier stays below the module folders; a specifier
// without one names a built-in module and is always allowed.
inline bool CModLibraryAllowed(const char *specifier) {
  const char *colon = strchr(specifier, ':');
  if (!colon) return true;
  if (specifier[0] == '/') return false;
  for (const char *part = specifier; part < colon;) {
    const char *end =
        static_cast<const char *>(memchr(part, '/', static_cast<size_t>(colon - part)));
    if (!end) end = colon;
    if (end - part == 2 && part[0] == '.' && part[1] == '.') return false;
    part = end + 1;
  }
  return true;
}
