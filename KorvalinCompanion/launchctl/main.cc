/*
 * Sets up SIGPIPE handling before Main, whose result becomes the exit status.
 */
#include "KorvalinCompanion/launchctl/tool.h"
#include "internal/base/process.h"

int main(int argc, char** argv) {
  korvalin::base::IgnoreSigpipe();
  return korvalin::companion::launchctl::Main(argc, argv);
}
