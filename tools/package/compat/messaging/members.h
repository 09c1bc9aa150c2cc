// Moved to registry/members.h; this forwarding header is installed for one release only.
#pragma once

#include "registry/members.h"
