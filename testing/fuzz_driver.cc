// Replays a fuzz entry point over its seeds and deterministic mutations of
// them. GCC has no libFuzzer, so this driver runs every LLVMFuzzerTestOneInput
// under the test suite (and under ASan/UBSan in the sanitizer build).
//
// Seeds come from KorvalinFuzzSeeds() (defined by the entry point's file, when
// it makes its seeds in code) and from any files or directories named on the
// command line. KORVALIN_FUZZ_ITERATIONS sets the number of mutated inputs per
// seed (default 2000).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
std::vector<std::string> KorvalinFuzzSeeds() __attribute__((weak));

namespace {

void Run(const std::string& input) {
  // A copy in its own allocation, so ASan sees reads past the end.
  std::vector<uint8_t> bytes(input.begin(), input.end());
  LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

const uint32_t kInteresting[] = {0,          1,          0x7f,       0x80,      0xff,
                                 0x100,      0x7fff,     0x8000,     0xffff,    0x10000,
                                 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};

std::string Mutate(const std::string& seed, std::mt19937_64& rng) {
  std::string out = seed;
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    size_t size = out.size();
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (size) out[rng() % size] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set a random byte
        if (size) out[rng() % size] = static_cast<char>(rng());
        break;
      case 2:  // truncate
        if (size) out.resize(rng() % size);
        break;
      case 3: {  // write an interesting 32-bit value, either byte order
        if (size < 4) break;
        uint32_t v = kInteresting[rng() % std::size(kInteresting)];
        size_t at = rng() % (size - 3);
        bool big = rng() % 2;
        for (int i = 0; i < 4; ++i) {
          int shift = big ? 24 - 8 * i : 8 * i;
          out[at + i] = static_cast<char>((v >> shift) & 0xff);
        }
        break;
      }
      case 4: {  // write an interesting 16-bit value
        if (size < 2) break;
        uint32_t v = kInteresting[rng() % std::size(kInteresting)];
        size_t at = rng() % (size - 1);
        out[at] = static_cast<char>((v >> 8) & 0xff);
        out[at + 1] = static_cast<char>(v & 0xff);
        break;
      }
      case 5: {  // duplicate a chunk
        if (!size) break;
        size_t at = rng() % size;
        size_t len = 1 + rng() % std::min<size_t>(64, size - at);
        out.insert(at, out.substr(at, len));
        break;
      }
      case 6: {  // delete a chunk
        if (!size) break;
        size_t at = rng() % size;
        size_t len = 1 + rng() % std::min<size_t>(64, size - at);
        out.erase(at, len);
        break;
      }
    }
  }
  return out;
}

void AddFile(const std::filesystem::path& path, std::vector<std::string>& seeds) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  seeds.push_back(data.str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  if (KorvalinFuzzSeeds) seeds = KorvalinFuzzSeeds();
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) AddFile(entry.path(), seeds);
      }
    } else {
      AddFile(arg, seeds);
    }
  }
  long iterations = 2000;
  if (const char* env = std::getenv("KORVALIN_FUZZ_ITERATIONS")) iterations = std::atol(env);

  Run("");
  std::mt19937_64 rng(0x6b6f7276616c696eULL);
  for (const std::string& seed : seeds) {
    Run(seed);
    for (long i = 0; i < iterations; ++i) Run(Mutate(seed, rng));
  }
  std::printf("fuzz: %zu seeds, %ld mutations each: no crash\n", seeds.size(), iterations);
  return 0;
}
