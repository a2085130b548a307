#pragma once
// The IPC core: line-framed JSON-RPC calls to vantles over Unix sockets and TCP, the listener,
// the connection pool and the circuit breaker.
