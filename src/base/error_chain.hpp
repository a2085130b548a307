#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace halvex::base {

// A top-level error: an outermost message with the chain of causes beneath it. What a user sees
// first is the outermost context; the full form joins the whole chain with ": ".
class ErrorChain {
 public:
  ErrorChain() = default;

  static ErrorChain because(std::string message) {
    ErrorChain error;
    error.chain_.push_back(std::move(message));
    return error;
  }
  // An operating-system or I/O error as the innermost cause; its kind stays available to callers.
  static ErrorChain from_io(const boost::system::error_code& ec) {
    ErrorChain error = because(ec.message());
    error.io_ = ec;
    return error;
  }
  static ErrorChain from_io(const boost::system::error_code& ec, std::string message) {
    ErrorChain error = because(std::move(message));
    error.io_ = ec;
    return error;
  }

  // An error of the JSON reader or writer as the innermost cause; callers that report such errors
  // in a kind of their own (the atomic client's Serialization) find its text again below.
  static ErrorChain from_json(std::string message) {
    ErrorChain error = because(message);
    error.json_ = std::move(message);
    return error;
  }

  // Wraps this error under a new outermost message.
  ErrorChain context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  ErrorChain context(std::string message) const& {
    ErrorChain copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // The same error with every text it shows (each message of the chain, the reader's message, a
  // vantle's error message) passed through `rewrite`, a function from std::string to
  // std::string; its I/O error, codes and marks are kept. For taking out of an error what must
  // not be shown before anyone shows it.
  template <class Rewrite>
  ErrorChain with_texts_rewritten(Rewrite&& rewrite) && {
    for (std::string& link : chain_) link = rewrite(std::move(link));
    if (json_) json_ = rewrite(std::move(*json_));
    if (rpc_) rpc_->message = rewrite(std::move(rpc_->message));
    return std::move(*this);
  }

  // The outermost message (what the error displays as).
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // The whole chain, outermost first, joined with ": ".
  std::string full() const {
    std::string out;
    for (const auto& link : chain_) {
      if (!out.empty()) out.append(": ");
      out.append(link);
    }
    return out;
  }
  const std::vector<std::string>& chain() const { return chain_; }
  // The I/O error at the root of the chain, if the chain started from one.
  const boost::system::error_code& io_error() const { return io_; }
  // Marks an error that ended a send before any byte of the request left this process (a failed
  // connect, a failed handshake, a request that could not be encoded): a retry cannot make the
  // peer act twice. The mark survives context().
  ErrorChain undelivered() && {
    undelivered_ = true;
    return std::move(*this);
  }
  bool is_undelivered() const { return undelivered_; }

  // The JSON reader's or writer's message at the root of the chain, if the chain started there.
  const std::optional<std::string>& json_error() const { return json_; }

  // A vantle's JSON-RPC error answer at the root of the chain: a server that reports this error
  // to its own client passes the vantle's code and message on unchanged. Survives context().
  struct RpcError {
    std::int32_t code = 0;
    std::string message;

    friend bool operator==(const RpcError&, const RpcError&) = default;
  };
  ErrorChain with_rpc_error(std::int32_t code, std::string message) && {
    rpc_ = RpcError{code, std::move(message)};
    return std::move(*this);
  }
  const std::optional<RpcError>& rpc_error() const { return rpc_; }

 private:
  std::vector<std::string> chain_;
  boost::system::error_code io_;
  std::optional<std::string> json_;
  std::optional<RpcError> rpc_;
  bool undelivered_ = false;
};

template <class T>
using Result = boost::system::result<T, ErrorChain>;

// Lets Result<T>::value() throw with the full chain (found by argument-dependent lookup).
[[noreturn]] void throw_exception_from_error(const ErrorChain& error,
                                             const boost::source_location& location);

}  // namespace halvex::base
