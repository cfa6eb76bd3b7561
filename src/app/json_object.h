// A JSON object built field by field, values already JSON text.
#pragma once
#include <string>

struct json_object {
  std::string text = "{";
  json_object& field(const char* name, const std::string& value) {
    if (text.size() > 1) text += ",";
    text += "\"";
    text += name;
    text += "\":";
    text += value;
    return *this;
  }
  std::string end() const { return text + "}"; }
};
