#pragma once

// An HTTP answer as curl saw it, for black-box tests that need its headers.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cmd/korvalind/blackbox_testing.h"

namespace korvalin::cli::blackbox {

// One HTTP answer as curl saw it.
struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;

  // The first value of header `name` (any case), or "".
  std::string Header(std::string_view name) const {
    for (const std::string& line : Lines(head)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (!std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        continue;
      }
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const std::string& line : Lines(head)) {
      if (line.size() > name.size() && line[name.size()] == ':' &&
          std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
    }
    return false;
  }
  nlohmann::json JSON() const {
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
};

// The answer from curl's output with `-i -w "\n%{http_code}"`: head and body,
// then the status on a line of its own.
inline Answer AnswerFromCurl(const std::string& out) {
  Answer answer;
  const size_t split = out.rfind('\n');
  if (split == std::string::npos) return answer;
  answer.status = std::atoi(out.c_str() + split + 1);
  const std::string text = out.substr(0, split);
  const size_t end = text.find("\r\n\r\n");
  answer.head = text.substr(0, end);
  answer.body = end == std::string::npos ? "" : text.substr(end + 4);
  return answer;
}

}  // namespace korvalin::cli::blackbox
