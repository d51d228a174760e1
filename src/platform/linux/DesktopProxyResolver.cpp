#include "platform/linux/DesktopProxyResolver.hpp"

#include "platform/ProxySettings.hpp"
#include "platform/linux/GioLibrary.hpp"

namespace velmora {

std::vector<std::string> desktopProxyLookup(const std::string& url) {
    const GioLibrary* gio = GioLibrary::get();
    if (!gio) return {"direct://"};
    // Owned by GIO, never freed.
    GProxyResolver* resolver = gio->proxy_resolver_get_default();
    if (!resolver) return {"direct://"};
    GError* error = nullptr;
    gchar** proxies = gio->proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error);
    if (!proxies) {
        if (error) gio->error_free(error);
        return {"direct://"};
    }
    std::vector<std::string> result;
    for (gchar** proxy = proxies; *proxy && result.size() < 32; ++proxy) result.emplace_back(*proxy);
    gio->strfreev(proxies);
    if (result.empty()) result.emplace_back("direct://");
    return result;
}

std::shared_ptr<const ProxyResolver> makeProxyResolver(const Environment& environment) {
    auto lookup = [&environment](const std::string& name) { return environment.get(name); };
    auto named = [&environment](const char* name) {
        auto value = environment.get(name);
        return value && !value->empty();
    };
    // Without a desktop session there are no desktop settings to follow, and
    // GIO stays unloaded (the credential helper starts without it).
    SettingsProxyResolver::DesktopLookup desktop;
    if (named("DISPLAY") || named("WAYLAND_DISPLAY")) desktop = desktopProxyLookup;
    return std::make_shared<SettingsProxyResolver>(lookup, desktop);
}

}  // namespace velmora
