#include "platform/linux/PamAuthentication.hpp"

#include <dlfcn.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmora {
namespace {

struct PamFunctions {
    decltype(&::pam_start) start = nullptr;
    decltype(&::pam_start_confdir) startConfdir = nullptr;  // Linux-PAM 1.4 and later
    decltype(&::pam_authenticate) authenticate = nullptr;
    decltype(&::pam_acct_mgmt) accountManagement = nullptr;
    decltype(&::pam_end) end = nullptr;
};

// Null when libpam is not installed. Opened once, never closed.
const PamFunctions* pam() {
    static std::once_flag once;
    static PamFunctions functions;
    static bool loaded = false;
    std::call_once(once, [] {
        void* library = ::dlopen("libpam.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        functions.start = reinterpret_cast<decltype(&::pam_start)>(::dlsym(library, "pam_start"));
        functions.startConfdir = reinterpret_cast<decltype(&::pam_start_confdir)>(::dlsym(library, "pam_start_confdir"));
        functions.authenticate = reinterpret_cast<decltype(&::pam_authenticate)>(::dlsym(library, "pam_authenticate"));
        functions.accountManagement = reinterpret_cast<decltype(&::pam_acct_mgmt)>(::dlsym(library, "pam_acct_mgmt"));
        functions.end = reinterpret_cast<decltype(&::pam_end)>(::dlsym(library, "pam_end"));
        loaded = functions.start && functions.authenticate && functions.accountManagement && functions.end;
    });
    return loaded ? &functions : nullptr;
}

struct Conversation {
    const SecretBuffer* password;
};

void freeResponses(pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (char* text = responses[i].resp) {
            ::explicit_bzero(text, std::strlen(text));
            std::free(text);
        }
    }
    std::free(responses);
}

// Hidden prompts get the password; messages are acknowledged; a prompt that
// would show what is typed (a user name, a one-time code) cannot be answered.
int converse(int count, const pam_message** messages, pam_response** answers, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const auto& password = *static_cast<Conversation*>(data)->password;
    auto* responses = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!responses) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: {
            // libpam wipes and frees the reply it is handed.
            char* text = password.mallocCopy();
            if (!text) {
                freeResponses(responses, count);
                return PAM_BUF_ERR;
            }
            responses[i].resp = text;
            break;
        }
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            freeResponses(responses, count);
            return PAM_CONV_ERR;
        }
    }
    *answers = responses;
    return PAM_SUCCESS;
}

}  // namespace

bool pamAvailable() { return pam() != nullptr; }

PamOutcome pamAuthenticate(const PamOptions& options, const std::string& user, SecretBuffer& password) {
    struct Wipe {
        SecretBuffer& secret;
        ~Wipe() { secret.clear(); }
    } wipe{password};

    const PamFunctions* functions = pam();
    if (!functions || user.empty()) return PamOutcome::unavailable;
    // A password with a NUL in it could not reach a module whole.
    if (password.contains('\0')) return PamOutcome::rejected;

    Conversation conversation{&password};
    const pam_conv conv{converse, &conversation};
    pam_handle_t* handle = nullptr;
    int status = PAM_SUCCESS;
    if (!options.configDirectory.empty()) {
        if (!functions->startConfdir) return PamOutcome::unavailable;
        status = functions->startConfdir(options.service.c_str(), user.c_str(), &conv, options.configDirectory.c_str(),
                                         &handle);
    } else {
        status = functions->start(options.service.c_str(), user.c_str(), &conv, &handle);
    }
    if (status != PAM_SUCCESS) {
        if (handle) functions->end(handle, status);
        return PamOutcome::unavailable;
    }
    status = functions->authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    PamOutcome outcome = PamOutcome::unavailable;
    if (status == PAM_SUCCESS) {
        status = functions->accountManagement(handle, PAM_DISALLOW_NULL_AUTHTOK);
        outcome = status == PAM_SUCCESS ? PamOutcome::authenticated : PamOutcome::unavailable;
    } else if (status == PAM_AUTH_ERR || status == PAM_CRED_INSUFFICIENT || status == PAM_MAXTRIES) {
        outcome = PamOutcome::rejected;
    }
    functions->end(handle, status);
    return outcome;
}

}  // namespace velmora
