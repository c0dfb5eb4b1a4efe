// korvalind: the photo library daemon and its command-line tool.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvalind/cli.h"
#include "internal/base/format.h"
#include "internal/base/process.h"

namespace {

using korvalin::cli::Print;

// Picks the subcommand by argv[1], hands it the remaining arguments and returns its result as the
// exit status. Requested help returns 0, a missing or unknown command 2.
int Dispatch(int argc, char** argv) {
  if (argc < 2) {
    Print(stderr, korvalin::cli::UsageText());
    return 2;
  }
  std::string_view command = argv[1];
  // argc is at least 2 here, so a bare subcommand gives an empty range and not an inverted one.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "-h" || command == "help" || command == "--help") {
    Print(stderr, korvalin::cli::UsageText());
    return 0;
  }
  if (command == "-v" || command == "version" || command == "--version") {
    Print(stdout, "korvalind " + std::string(korvalin::cli::kVersion) + "\n");
    return 0;
  }
  if (command == "scan") return korvalin::cli::RunScan(args, stdout, stderr);
  if (command == "serve") return korvalin::cli::RunServe(args, stdout, stderr);
  if (command == "roots") return korvalin::cli::RunRoots(args, stdout, stderr);
  if (command == "face-merge") return korvalin::cli::RunFaceMerge(args, stdout, stderr);
  if (command == "face-reindex") return korvalin::cli::RunFaceReindex(args, stdout, stderr);
  // admin is the only command that is handed stdin.
  if (command == "admin") return korvalin::cli::RunAdmin(args, stdin, stdout, stderr);
  if (command == "face-probe") return korvalin::cli::RunFaceProbe(args, stdout, stderr);
  Print(stderr, "未知子命令: " + korvalin::base::Quote(command) + "\n\n");
  Print(stderr, korvalin::cli::UsageText());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before any command runs: under the default action, one write to a closed pipe or
  // socket would end the process.
  korvalin::base::IgnoreSigpipe();
  return Dispatch(argc, argv);
}
