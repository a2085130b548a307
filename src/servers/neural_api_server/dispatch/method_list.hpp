#pragma once

// The list of every Neural API method as docs/methods.md holds it, written from the assembled
// route table so that the page cannot name a method the server does not know, or miss one.

#include <string>

namespace halvex::neural_api_server {

// The whole markdown page: one section per family (the name's part before its first "."; names
// without a dot last, under "other"), families and names sorted, one line per method with its
// route's summary and its handler's file.
std::string method_list_markdown();

}  // namespace halvex::neural_api_server
