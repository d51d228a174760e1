// A JSON object file read back, as the integrations read theirs: no crash;
// whatever is read either writes back (and that text reads back as the same
// text) or is refused with an Error.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "FuzzCheck.hpp"
#include "integrations/JSONObjectFile.hpp"
#include "platform/Error.hpp"

namespace {

// Holds one file in memory; the reader only ever calls readFile.
class OneFile : public velmora::FileSystem {
public:
    std::string path = "/home/user/.config/velmora/meta.json";
    std::string content;

    bool exists(const std::string& p) const override { return p == path; }
    bool isDirectory(const std::string&) const override { return false; }
    bool isExecutable(const std::string&) const override { return false; }
    std::optional<std::string> readFile(const std::string& p) const override {
        if (p != path) return std::nullopt;
        return content;
    }
    void createDirectories(const std::string&, mode_t) override { refuse(); }
    void writeFileAtomically(const std::string&, const std::string&, mode_t, mode_t,
                             velmora::WriteDurability = velmora::WriteDurability::survivesPowerCut) override {
        refuse();
    }
    void setPermissions(const std::string&, mode_t) override { refuse(); }
    bool removeFile(const std::string&) override { return false; }
    void moveFile(const std::string&, const std::string&) override { refuse(); }
    velmora::ExclusiveCreation createFileExclusively(const std::string&, const std::string&, mode_t) override {
        return velmora::ExclusiveCreation::failed;
    }
    std::optional<double> modificationTime(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> resolvedPath(const std::string& p) const override { return p; }
    void createPrivateDirectory(const std::string&, mode_t) override { refuse(); }
    bool removeRecursively(const std::string&) override { return false; }

private:
    [[noreturn]] static void refuse() { throw std::logic_error("the reader wrote"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static OneFile files;
    files.content.assign(reinterpret_cast<const char*>(data), size);
    auto object = velmora::readJSONObject(files, files.path);
    FUZZ_CHECK(!velmora::readJSONObject(files, files.path + ".missing"));
    if (!object) return 0;
    FUZZ_CHECK(object->is_object());
    std::string written;
    try {
        written = velmora::serializedJSONObject(*object);
    } catch (const velmora::Error&) {
        return 0;
    }
    files.content = written;
    auto reread = velmora::readJSONObject(files, files.path);
    FUZZ_CHECK(reread && velmora::serializedJSONObject(*reread) == written);
    return 0;
}
