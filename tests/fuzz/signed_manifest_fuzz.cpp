// A signed manifest as the updater and the Tavik check read it, from an
// update's archive or a bundle on disk: either refused, or a manifest whose
// every field keeps the format's rules and which writes back to the same
// signed bytes. Nothing may crash or read past the end.
#include <cstdint>
#include <string>

#include "FuzzCheck.hpp"
#include "platform/Error.hpp"
#include "platform/SignedManifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = velmora::parseSignedManifest(text);
    if (!manifest) return 0;
    FUZZ_CHECK(manifest->signature.size() == 64);
    FUZZ_CHECK(!manifest->files.empty() && manifest->files.size() <= velmora::kMaxManifestFiles);
    for (std::size_t i = 0; i < manifest->files.size(); ++i) {
        const auto& file = manifest->files[i];
        FUZZ_CHECK(file.mode <= 0777 && file.sha256.size() == 64);
        std::string wrapped = "/" + file.path + "/";
        FUZZ_CHECK(wrapped.find("/../") == std::string::npos && wrapped.find("/./") == std::string::npos &&
                   wrapped.find("//") == std::string::npos);
        FUZZ_CHECK(i == 0 || manifest->files[i - 1].path < file.path);
        FUZZ_CHECK(manifest->find(file.path) == &file);
    }
    try {
        FUZZ_CHECK(velmora::manifestText(manifest->format, manifest->subject, manifest->files) == manifest->signedText);
        FUZZ_CHECK(velmora::signedManifestText(manifest->signedText, manifest->signature) == text);
    } catch (const velmora::Error&) {
        FUZZ_CHECK(false);
    }
    return 0;
}
