// Prints the list of Neural API methods, docs/methods.md, from this build's route table;
// scripts/methods writes it to the file.

#include "servers/neural_api_server/dispatch/method_list.hpp"

#include <cstdio>
#include <string>

int main() {
  const std::string page = halvex::neural_api_server::method_list_markdown();
  const bool written = std::fwrite(page.data(), 1, page.size(), stdout) == page.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}
