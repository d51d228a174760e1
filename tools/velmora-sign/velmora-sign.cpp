// The maker's signing tool: writes the signed manifests the program checks.
//
//   velmora-sign public-key KEY.pem
//       prints the public key of an Ed25519 private key (PEM, as
//       `openssl genpkey -algorithm ed25519` writes it) in the form the build
//       takes (VELMORA_UPDATE_PUBLIC_KEY, VELMORA_TAVIK_PUBLIC_KEY)
//   velmora-sign update FOLDER VERSION KEY.pem
//       writes FOLDER/velmora-update.manifest over every file in FOLDER,
//       before FOLDER is packed into an update's archive
//   velmora-sign tavik BUNDLE IDENTIFIER KEY.pem
//       writes BUNDLE/Contents/_CodeSignature/linux-manifest over every
//       file in BUNDLE/Contents
//
// Exits 0 on success, 1 with a reason on standard error otherwise.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Base64.hpp"
#include "platform/Error.hpp"
#include "platform/linux/Ed25519CodeSignature.hpp"

namespace {

int usage() {
    std::cerr << "usage: velmora-sign public-key KEY.pem\n"
                 "       velmora-sign update FOLDER VERSION KEY.pem\n"
                 "       velmora-sign tavik BUNDLE IDENTIFIER KEY.pem\n";
    return 1;
}

// The 32 raw bytes of an Ed25519 private key in a PEM file.
std::string privateKey(const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) throw velmora::Error("VelmoraSign", 1, "Cannot read the key " + path + ".");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != 32) {
        throw velmora::Error("VelmoraSign", 1, path + " is not an Ed25519 private key in PEM form.");
    }
    return raw;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "public-key") {
            std::cout << velmora::base64Encode(velmora::ed25519PublicKey(privateKey(args[1]))) << "\n";
        } else if (args.size() == 4 && args[0] == "update") {
            velmora::signUpdateFolder(args[1], args[2], privateKey(args[3]));
        } else if (args.size() == 4 && args[0] == "tavik") {
            velmora::signTavikBundle(args[1], args[2], privateKey(args[3]));
        } else {
            return usage();
        }
    } catch (const velmora::Error& error) {
        std::cerr << "velmora-sign: " << error.message << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "velmora-sign: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
