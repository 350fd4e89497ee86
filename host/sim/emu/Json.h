// JSON text for the browser panel: quoting strings, and a small writer of objects and arrays.
#pragma once

#include <cstdio>
#include <string>

namespace qvhw {
namespace emu {

// `text` as a JSON string literal. Bytes that are not UTF-8 become U+FFFD, so that whatever
// a log line or a node write held, the page and scripts reading /state get valid UTF-8.
inline std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A lead byte and its continuation bytes, checked as a whole.
            size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            if (c >= 0xf5) length = 0;
            bool valid = length > 0 && i + length <= text.size();
            for (size_t k = 1; valid && k < length; ++k) {
                valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            }
            if (valid) {
                out.append(text, i, length);
                i += length - 1;
            } else {
                out += "\\ufffd";
            }
        }
    }
    return out + "\"";
}

// Builds one JSON object: add("name", value) in order, then text().
class JsonObject {
  public:
    JsonObject& add(const std::string& key, const std::string& value) {
        return raw(key, jsonQuote(value));
    }
    JsonObject& add(const std::string& key, const char* value) {
        return raw(key, jsonQuote(value));
    }
    JsonObject& add(const std::string& key, long long value) {
        return raw(key, std::to_string(value));
    }
    JsonObject& add(const std::string& key, bool value) {
        return raw(key, value ? "true" : "false");
    }
    // `json` is already JSON text (an object, an array, null).
    JsonObject& raw(const std::string& key, const std::string& json) {
        mText += (mText.empty() ? "" : ",") + jsonQuote(key) + ":" + json;
        return *this;
    }
    std::string text() const { return "{" + mText + "}"; }

  private:
    std::string mText;
};

// Builds one JSON array of JSON texts.
class JsonArray {
  public:
    JsonArray& raw(const std::string& json) {
        mText += (mText.empty() ? "" : ",") + json;
        return *this;
    }
    JsonArray& add(const std::string& value) { return raw(jsonQuote(value)); }
    std::string text() const { return "[" + mText + "]"; }

  private:
    std::string mText;
};

}  // namespace emu
}  // namespace qvhw
