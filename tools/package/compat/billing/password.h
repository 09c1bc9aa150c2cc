// Moved to accounts/password.h; this forwarding header is installed for one release only.
#pragma once

#include "accounts/password.h"
