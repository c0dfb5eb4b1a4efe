// korvalind: the photo library daemon and its command-line tool.

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/process.h"

namespace {

constexpr std::string_view kVersion = "1.0.0";

constexpr std::string_view kUsage =
    "korvalind — Korvalin相册伴侣\n"
    "\n"
    "用法:\n"
    "  korvalind version   显示版本\n"
    "  korvalind help      显示本帮助\n";

int Usage(int code) {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  korvalin::base::IgnoreSigpipe();
  if (argc < 2) return Usage(2);
  std::string_view command = argv[1];
  if (command == "-v" || command == "version" || command == "--version") {
    std::printf("korvalind %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (command == "-h" || command == "help" || command == "--help") return Usage(0);
  std::string quoted = korvalin::base::Quote(command);
  std::fprintf(stderr, "未知子命令: %s\n\n", quoted.c_str());
  return Usage(2);
}
