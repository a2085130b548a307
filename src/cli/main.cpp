// The halvex executable. Until the servers arrive it only describes itself.
#include <CLI/CLI.hpp>

#include <cstdlib>

int main(int argc, char** argv) {
  CLI::App app{"halvex: orchestrator of the vantle ecosystem", "halvex"};
  app.set_version_flag("-V,--version", "halvex 0.1.0");
  app.footer("Run `halvex --help` for the full command tree.");
  CLI11_PARSE(app, argc, argv);
  if (argc <= 1) {
    std::fputs(app.help().c_str(), stdout);
  }
  return EXIT_SUCCESS;
}
