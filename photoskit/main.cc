/*
 * Passes the command line and default waits to ToolMain, whose result becomes the exit status.
 */
#include "photoskit/bridge.h"

int main(int argc, char** argv) {
  return korvalin::photoskit::ToolMain(argc, argv, korvalin::photoskit::Waits{});
}
