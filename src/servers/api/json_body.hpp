#pragma once

// The JSON body reader of the API's POST routes: the body is read whole (under the body limit)
// and decoded into the route's request record before its handler runs. Refusals are plain text
// and the handler is not called:
//   415 "Expected request with `Content-Type: application/json`"   no JSON content type
//   413 "Failed to buffer the request body: length limit exceeded"  the body passed the limit
//   400 "Failed to parse the request body as JSON: {reader's message}"  not one JSON text
//   422 "Failed to deserialize the JSON body into the target type: {reader's message}"
//       the JSON does not fit the record (a member missing, of the wrong type, given twice);
//       the message ends with " at line L column C" of the body's last JSON character
// A JSON content type is "application/json" or any "application/<subtype>+json", parameters
// allowed, letter case ignored.

#include "base/json/decode.hpp"
#include "base/json/read.hpp"
#include "servers/api/http_message.hpp"

#include <boost/system/result.hpp>

#include <functional>
#include <string_view>

namespace halvex::api {

bool has_json_content_type(const HttpRequest& request);

// The body as a document (repeated members recorded, for the record readers' duplicate check),
// or the 415, 413 or 400 refusal.
boost::system::result<json::Document, HttpResponse> read_json_document(const HttpRequest& request);

// Refuses a member of the record `shape` given twice in the object at `pointer` (JSON Pointer
// form) of `document`; a repeated member the record does not know is skipped like any unknown
// member.
json::Decoded<void> refuse_repeated_members(const json::Document& document,
                                            std::string_view pointer,
                                            const json::RecordShape& shape);

// The 422 refusal for a record reader's error.
HttpResponse body_does_not_fit(const json::ReadError& error);

// Reads the body into a record with `decode`, or the refusal of whichever step failed.
template <class Record>
boost::system::result<Record, HttpResponse> read_json_body(
    const HttpRequest& request,
    const std::function<json::Decoded<Record>(const json::Document&)>& decode) {
  auto document = read_json_document(request);
  if (!document) return document.error();
  auto record = decode(*document);
  // The record is checked once the whole text was read, so its errors point at the text's end.
  if (!record) return body_does_not_fit(json::at_end_of_json_text(record.error(), request.body));
  return std::move(*record);
}

}  // namespace halvex::api
