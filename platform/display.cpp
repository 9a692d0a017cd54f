// The X display: placeholder until the toolkit implementation lands.
#include "platform/internal.h"

namespace platform {
bool OpenDisplay() { return false; }
} // namespace platform
