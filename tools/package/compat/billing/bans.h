// Moved to accounts/bans.h; this forwarding header is installed for one release only.
#pragma once

#include "accounts/bans.h"
