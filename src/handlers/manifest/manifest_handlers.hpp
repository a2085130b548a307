#pragma once

// The manifest handlers keep no server state: the gate profile comes from the params, the
// environment and the manifest file, read afresh on every call. The struct exists so that the
// family has rows like every other.

namespace halvex::manifest_handlers {

struct ManifestHandlers {};

}  // namespace halvex::manifest_handlers
