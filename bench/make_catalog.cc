// Places a copy of the synthetic catalog at a path, for benchmark scripts
// that serve it with the real daemon. The catalog is built once into the
// cache directory and copied from there by later runs.
//
// Usage: make_catalog CACHE_DIR STATE_DB [ASSETS]

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "bench/catalog_fixture.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fmt::print(stderr, "usage: make_catalog CACHE_DIR STATE_DB [ASSETS]\n");
    return 2;
  }
  int assets = korvalin::bench::kLargeCatalogAssets;
  if (argc == 4) {
    const std::string_view text = argv[3];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), assets);
    if (ec != std::errc() || end != text.data() + text.size() || assets <= 0) {
      fmt::print(stderr, "make_catalog: bad asset count {}\n", text);
      return 2;
    }
  }
  auto placed = korvalin::bench::CopySyntheticCatalog(argv[1], argv[2], assets);
  if (!placed) {
    fmt::print(stderr, "make_catalog: {}\n", placed.error().Message());
    return 1;
  }
  return 0;
}
