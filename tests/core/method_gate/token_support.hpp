#pragma once

// Ionic tokens for the gate's tests: a fixed header and signature around a payload in the base64
// form a test asks for.

#include "base/encoding.hpp"

#include <string>
#include <string_view>

namespace halvex::core::method_gate::testing {

enum class Base64Form { Padded, Unpadded, UrlUnpadded, UrlPadded };

inline std::string encode_payload(std::string_view json, Base64Form form) {
  std::string text = base::base64_encode(json);
  if (form == Base64Form::UrlUnpadded || form == Base64Form::UrlPadded) {
    for (char& c : text) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  if (form == Base64Form::Unpadded || form == Base64Form::UrlUnpadded) {
    while (!text.empty() && text.back() == '=') text.pop_back();
  }
  return text;
}

inline std::string token_with(std::string_view claims_json, Base64Form form = Base64Form::Padded) {
  return "eyJhbGciOiJFZERTQSJ9." + encode_payload(claims_json, form) + ".c2lnbmF0dXJl";
}

}  // namespace halvex::core::method_gate::testing
