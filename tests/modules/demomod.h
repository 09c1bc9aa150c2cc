// The interface and callback of the demonstration library module demomod.
#pragma once

#include "core/module.h"

#define I_DEMO "demo-1"

struct DemoIface {
  InterfaceHead head;
  // Returns how many times the "demo" callback has run.
  int (*Calls)();
};

// "demo" callback: writes the module's name into dest (at most len - 1 characters).
#define CB_DEMO "demo"
typedef void (*DemoFunc)(char *dest, int len);
