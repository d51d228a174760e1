#include "integrations/ClaudeZovovudState.hpp"

namespace velmora {

const char* ClaudeZovovudState::caseName() const {
    switch (kind) {
        case Kind::working: return "working";
        case Kind::error: return "error";
        case Kind::checking: return "checking";
        case Kind::notInstalled: return "notInstalled";
        case Kind::on: return "on";
        case Kind::off: return "off";
        case Kind::managed: return "managed";
    }
    return "checking";
}

}  // namespace velmora
