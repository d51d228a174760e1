#include "platform/Base64.hpp"

#include <openssl/evp.h>

#include <vector>

namespace velmora {

std::string base64Encode(const std::string& bytes) {
    if (bytes.empty()) return {};
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::optional<std::string> base64Decode(const std::string& text) {
    if (text.empty()) return std::string();
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(3 * (text.size() / 4) + 1);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    std::size_t padding = 0;
    if (text.size() >= 1 && text[text.size() - 1] == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n) - padding);
}

std::string base64URLUnpadded(const std::string& bytes) {
    std::string text = base64Encode(bytes);
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == '+') {
            result += '-';
        } else if (c == '/') {
            result += '_';
        } else if (c != '=') {
            result += c;
        }
    }
    return result;
}

}  // namespace velmora
