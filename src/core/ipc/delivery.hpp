#pragma once

// Whether a failed attempt to send a request delivered any of it: the one question a fallback
// from one transport to another asks before it sends the request again (the binary RPC to
// JSON-RPC, the secure channel to plain JSON-RPC). A request of which some byte may have
// reached the peer is never sent again, since the peer may have acted on it; the attempt's own
// error is then the answer.
//
// Each transport marks a failure that ended a send before any byte of the request left this
// process (base::ErrorChain::undelivered): a failed connect or handshake, a request that could
// not be encoded or that the transport cannot carry. Every other failure counts as delivered,
// also one whose bytes the peer may never have read: only the mark says "nothing was sent".

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"

namespace halvex::core::ipc {

// Whether the attempt that failed with `error` sent nothing of its request.
bool failed_before_delivery(const base::ErrorChain& error);

// The same for an IPC call's error: only a failed connection can leave the request unsent (its
// cause says whether it did); a time-out, an answer (an error answer or one without a result) and
// every other failure may come after the peer took the request.
bool failed_before_delivery(const IpcError& error);

}  // namespace halvex::core::ipc
