// The tool with its waits cut to a second or two, so that tests see every
// time-out without waiting minutes for it. The wait without network stays long
// enough for a small preview to beat it on a busy machine. Built for tests
// only, never installed or shipped.

#include "photoskit/bridge.h"

int main(int argc, char** argv) {
  using std::chrono::milliseconds;
  const korvalin::photoskit::Waits waits{
      .image_local = milliseconds(2000),
      .image_network = milliseconds(700),
      .original = milliseconds(500),
      .deletion = milliseconds(500),
  };
  return korvalin::photoskit::ToolMain(argc, argv, waits);
}
