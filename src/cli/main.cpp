// The halvex executable.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return halvex::cli::run(argc, argv); }
