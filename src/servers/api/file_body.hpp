#pragma once

// The body of a file download: an open file read in order, one chunk per frame, each read on the
// blocking pool, so that no file is held in memory whole and no read runs on an I/O thread.

#include "base/unique_fd.hpp"
#include "servers/api/http_message.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace halvex::api {

// The largest chunk a download body reads at a time.
inline constexpr std::size_t kFileBodyChunk = 4096;

// The open file read from where it stands to its end, at most kFileBodyChunk bytes per frame.
// Dropping the stream closes the file. A read error is thrown as a system error carrying
// `read_failure`, which aborts the transfer: the status went out already.
class FileChunkStream final : public EventStream {
 public:
  FileChunkStream(base::UniqueFd file, std::string read_failure)
      : file_(std::move(file)), read_failure_(std::move(read_failure)) {}

  boost::asio::awaitable<std::optional<std::string>> next_frame() override;

 private:
  base::UniqueFd file_;
  std::string read_failure_;
  bool done_ = false;
};

}  // namespace halvex::api
