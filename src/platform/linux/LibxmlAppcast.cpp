#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "platform/Appcast.hpp"
#include "platform/Error.hpp"

namespace velmora {
namespace {

constexpr const char* kSparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";
// Longest text kept from any one field; a real feed's fields are far shorter.
constexpr std::size_t kMaxFieldBytes = 4096;
// Most items read from one feed.
constexpr std::size_t kMaxItems = 256;

[[noreturn]] void fail() { throw Error("VelmoraUpdater", 1, "The update feed could not be read."); }

bool named(const xmlNode* node, const char* name, const char* ns) {
    if (node->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(node->name), name) != 0) return false;
    const char* href = node->ns ? reinterpret_cast<const char*>(node->ns->href) : nullptr;
    if (!ns) return href == nullptr;
    return href && std::strcmp(href, ns) == 0;
}

const xmlNode* child(const xmlNode* parent, const char* name, const char* ns) {
    for (const xmlNode* node = parent->children; node; node = node->next) {
        if (named(node, name, ns)) return node;
    }
    return nullptr;
}

std::string clipped(std::string text) {
    if (text.size() > kMaxFieldBytes) text.resize(kMaxFieldBytes);
    return text;
}

// The element's own text and CDATA children; entity references never occur
// (documents with a type declaration are refused).
std::string text(const xmlNode* element) {
    std::string result;
    if (!element) return result;
    for (const xmlNode* node = element->children; node; node = node->next) {
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content) {
            result += reinterpret_cast<const char*>(node->content);
            if (result.size() > kMaxFieldBytes) break;
        }
    }
    auto first = result.find_first_not_of(" \t\r\n");
    auto last = result.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : clipped(result.substr(first, last - first + 1));
}

std::string attribute(const xmlNode* element, const char* name, const char* ns) {
    for (const xmlAttr* attr = element->properties; attr; attr = attr->next) {
        if (std::strcmp(reinterpret_cast<const char*>(attr->name), name) != 0) continue;
        const char* href = attr->ns ? reinterpret_cast<const char*>(attr->ns->href) : nullptr;
        if (ns ? !(href && std::strcmp(href, ns) == 0) : href != nullptr) continue;
        std::string value;
        for (const xmlNode* node = attr->children; node && value.size() <= kMaxFieldBytes; node = node->next) {
            if (node->type == XML_TEXT_NODE && node->content) value += reinterpret_cast<const char*>(node->content);
        }
        return clipped(std::move(value));
    }
    return {};
}

// libxml2 (and the ICU it links) is opened on the first feed, so the
// command-line modes, which start every few minutes, never map it.
struct Libxml {
    decltype(&xmlInitParser) initParser = nullptr;
    decltype(&xmlReadMemory) readMemory = nullptr;
    decltype(&xmlFreeDoc) freeDoc = nullptr;

    static const Libxml& get() {
        static const Libxml library = [] {
            Libxml result;
            void* handle = ::dlopen("libxml2.so.2", RTLD_NOW | RTLD_LOCAL);
            if (!handle) return result;
            result.initParser = reinterpret_cast<decltype(&xmlInitParser)>(::dlsym(handle, "xmlInitParser"));
            result.readMemory = reinterpret_cast<decltype(&xmlReadMemory)>(::dlsym(handle, "xmlReadMemory"));
            result.freeDoc = reinterpret_cast<decltype(&xmlFreeDoc)>(::dlsym(handle, "xmlFreeDoc"));
            if (result.initParser && result.readMemory && result.freeDoc) result.initParser();
            return result;
        }();
        return library;
    }
    bool loaded() const { return initParser && readMemory && freeDoc; }
};

std::uint64_t parseLength(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

struct DocumentFree {
    void operator()(xmlDoc* doc) const { Libxml::get().freeDoc(doc); }
};

}  // namespace

std::vector<AppcastItem> parseAppcast(const std::string& xml) {
    const Libxml& libxml = Libxml::get();
    if (!libxml.loaded()) throw Error("VelmoraUpdater", 2, "The update feed could not be read: libxml2 is missing.");
    if (xml.empty() || xml.size() > kMaxAppcastBytes) fail();
    // Feeds never declare a document type; refusing one rules out entity
    // expansion of every kind before the parser sees the text.
    if (xml.find("<!DOCTYPE") != std::string::npos || xml.find("<!ENTITY") != std::string::npos) fail();
    std::unique_ptr<xmlDoc, DocumentFree> doc(
        libxml.readMemory(xml.data(), static_cast<int>(xml.size()), "appcast.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
    if (!doc || doc->intSubset || doc->extSubset) fail();
    const xmlNode* root = doc->children;
    while (root && root->type != XML_ELEMENT_NODE) root = root->next;
    if (!root || !named(root, "rss", nullptr)) fail();
    const xmlNode* channel = child(root, "channel", nullptr);
    if (!channel) fail();

    std::vector<AppcastItem> items;
    for (const xmlNode* node = channel->children; node && items.size() < kMaxItems; node = node->next) {
        if (!named(node, "item", nullptr)) continue;
        const xmlNode* enclosure = child(node, "enclosure", nullptr);
        if (!enclosure) continue;
        AppcastItem item;
        item.title = text(child(node, "title", nullptr));
        item.version = text(child(node, "version", kSparkleNamespace));
        if (item.version.empty()) item.version = attribute(enclosure, "version", kSparkleNamespace);
        item.shortVersionString = text(child(node, "shortVersionString", kSparkleNamespace));
        if (item.shortVersionString.empty()) {
            item.shortVersionString = attribute(enclosure, "shortVersionString", kSparkleNamespace);
        }
        item.enclosureURL = attribute(enclosure, "url", nullptr);
        item.length = parseLength(attribute(enclosure, "length", nullptr));
        item.edSignature = attribute(enclosure, "edSignature", kSparkleNamespace);
        item.os = attribute(enclosure, "os", kSparkleNamespace);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace velmora
