// Moved to accounts/lockout.h; this forwarding header is installed for one release only.
#pragma once

#include "accounts/lockout.h"
