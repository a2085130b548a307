#pragma once

// The clean-up handlers keep no server state: each call scans the socket directories as they
// are at that moment. The struct exists so that the family has rows like every other.

namespace halvex::cleanup_handlers {

struct CleanupHandlers {};

}  // namespace halvex::cleanup_handlers
