// The claim body of POST /v1/setup/claim. Whatever the bytes, decoding and
// the checks must not fail unsafely; a body that is accepted, written again,
// reads back the same; and a claim that passes the checks holds a code of
// 6 to 16 letters and digits and a port in range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/serve/setup_internal.h"

std::vector<std::string> KorvalinFuzzSeeds() {
  return {
      R"({"code":"ab12cd","host":"192.168.1.20","port":9443,"name":"NAS"})",
      R"({"code":" AB12CD ","host":"fd00::1","port":1,"name":""})",
      R"({"code":"AB12CD","host":"::ffff:10.0.0.1","port":65535})",
      R"({"code":"AB12CD","host":"8.8.8.8","port":443,"extra":true})",
      R"({"code":null,"host":"172.16.0.1","port":9443.5})",
      R"({"code":"AB12CD","host":"192.168.1.20","port":"9443"})",
      "{\"code\":\"\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\",\"host\":\"10.1.1.1\",\"port\":2}",
      "{} {}",
      "null",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<serve::ClaimBody> got = serve::DecodeClaimBody(body);
  if (!got) return 0;
  base::JSONWriter out;
  out.BeginObject()
      .Field("code", got->code)
      .Field("host", got->host)
      .Field("port", got->port)
      .Field("name", got->name)
      .EndObject();
  const std::optional<serve::ClaimBody> again = serve::DecodeClaimBody(out.str());
  if (!again || again->code != got->code || again->host != got->host || again->port != got->port ||
      again->name != got->name) {
    std::abort();
  }
  const std::optional<std::string> code = serve::CheckClaim(*got);
  if (!code) return 0;
  if (code->size() < 6 || code->size() > 16 || got->port < 1 || got->port > 65535 ||
      got->name.size() > 128) {
    std::abort();
  }
  for (char c : *code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) std::abort();
  }
  return 0;
}
