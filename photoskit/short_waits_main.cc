// The tool with its waits cut to fractions of a second, so that tests see
// every time-out without waiting minutes for it. Built for tests only, never
// installed or shipped.

#include "photoskit/bridge.h"

int main(int argc, char** argv) {
  using std::chrono::milliseconds;
  const korvalin::photoskit::Waits waits{
      .image_local = milliseconds(400),
      .image_network = milliseconds(700),
      .original = milliseconds(500),
      .deletion = milliseconds(500),
  };
  return korvalin::photoskit::ToolMain(argc, argv, waits);
}
