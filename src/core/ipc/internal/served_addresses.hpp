#pragma once

// The addresses this process's own servers listen on, exactly as each listener was bound: a
// connection's peer address (getpeername) is the address its listener was bound to, however the
// connection reached it (a link, another spelling of the directory). A peer that is this very
// process at one of these addresses is the gate itself, never a vantle; one at any other address
// (a listener a test makes for a stand-in provider, say) is not the gate.

#include <string>
#include <string_view>

namespace halvex::core::ipc::internal {

// Records `address` while it lives; move-only.
class ServedAddress {
 public:
  ServedAddress() = default;
  explicit ServedAddress(std::string address);
  ServedAddress(ServedAddress&& other) noexcept;
  ServedAddress& operator=(ServedAddress&& other) noexcept;
  ServedAddress(const ServedAddress&) = delete;
  ServedAddress& operator=(const ServedAddress&) = delete;
  ~ServedAddress();

 private:
  void release() noexcept;

  std::string address_;  // empty for none
};

// Whether one of this process's servers listens at `address` (a Unix socket path as bound).
bool is_served_here(std::string_view address);

}  // namespace halvex::core::ipc::internal
