/*
 * Defines the HTTP/2 and TCP entry points as coroutines that leave their arguments untouched and
 * finish with a fixed error.
 */
#include "servers/api/transport.hpp"

namespace halvex::api {

boost::asio::awaitable<base::Result<void>> serve_http2(core::ipc::IpcStream stream,
                                                       std::string buffered, RouterHandle router) {
  // Asio awaitables start lazily, so the caller sees this error only on co_await.
  co_return base::ErrorChain::because("HTTP/2 is not served yet");
}

boost::asio::awaitable<base::Result<void>> serve_api_tcp(boost::asio::ip::tcp::endpoint address,
                                                         RouterHandle router) {
  co_return base::ErrorChain::because("TCP is not served yet");
}

}  // namespace halvex::api
