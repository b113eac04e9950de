#pragma once
// How every wwe-adapt subcommand runs once its options are declared: the arguments parsed
// (--help exits 0, bad arguments 2, as the tool's own usage does), then its work, whose failure
// is printed as "wwe-adapt <name>: <what>" with exit 1. `validate` may throw CLI11's errors for
// checks that span several options.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

namespace tools::adapt {

template <typename Work, typename Validate>
int runSubcommand(CLI::App& app, int argc, char** argv, const char* name, Work work, Validate validate) {
  try {
    app.parse(argc, argv);
    validate();
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  try {
    return work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wwe-adapt %s: %s\n", name, e.what());
    return 1;
  }
}

template <typename Work>
int runSubcommand(CLI::App& app, int argc, char** argv, const char* name, Work work) {
  return runSubcommand(app, argc, argv, name, work, [] {});
}

}  // namespace tools::adapt
