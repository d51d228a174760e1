#include "platform/linux/AtspiProtocol.hpp"

#include <cmath>
#include <utility>

#include "platform/Json.hpp"

namespace velmora {
namespace {

using nlohmann::json;

struct OperationName {
    AtspiOperation operation;
    const char* name;
};

constexpr OperationName kOperations[] = {
    {AtspiOperation::trusted, "trusted"},
    {AtspiOperation::hasApplication, "hasApplication"},
    {AtspiOperation::focusedWindow, "focusedWindow"},
    {AtspiOperation::applicationElement, "applicationElement"},
    {AtspiOperation::role, "role"},
    {AtspiOperation::text, "text"},
    {AtspiOperation::extents, "extents"},
    {AtspiOperation::children, "children"},
    {AtspiOperation::press, "press"},
    {AtspiOperation::isValueSettable, "isValueSettable"},
    {AtspiOperation::setValue, "setValue"},
    {AtspiOperation::focus, "focus"},
    {AtspiOperation::hasKeyboardFocus, "hasKeyboardFocus"},
    {AtspiOperation::mouse, "mouse"},
    {AtspiOperation::key, "key"},
    {AtspiOperation::screenIsLocked, "screenIsLocked"},
    {AtspiOperation::isActive, "isActive"},
    {AtspiOperation::activate, "activate"},
    {AtspiOperation::release, "release"},
};

struct AttributeName {
    AccessibilityText attribute;
    const char* name;
};

constexpr AttributeName kAttributes[] = {
    {AccessibilityText::value, "value"},         {AccessibilityText::title, "title"},
    {AccessibilityText::description, "description"}, {AccessibilityText::help, "help"},
    {AccessibilityText::url, "url"},
};

const char* nameOf(AtspiOperation operation) {
    for (const auto& entry : kOperations) {
        if (entry.operation == operation) return entry.name;
    }
    return "";
}

std::optional<AtspiOperation> operationNamed(const std::string& name) {
    for (const auto& entry : kOperations) {
        if (name == entry.name) return entry.operation;
    }
    return std::nullopt;
}

const char* nameOf(AccessibilityText attribute) {
    for (const auto& entry : kAttributes) {
        if (entry.attribute == attribute) return entry.name;
    }
    return "";
}

std::optional<AccessibilityText> attributeNamed(const std::string& name) {
    for (const auto& entry : kAttributes) {
        if (name == entry.name) return entry.attribute;
    }
    return std::nullopt;
}

enum class Needs { nothing, pid, pidName, element, text, elementValue, pointer, elements };

Needs needsOf(AtspiOperation operation) {
    switch (operation) {
        case AtspiOperation::trusted:
        case AtspiOperation::screenIsLocked: return Needs::nothing;
        case AtspiOperation::hasApplication:
        case AtspiOperation::focusedWindow:
        case AtspiOperation::applicationElement:
        case AtspiOperation::isActive: return Needs::pid;
        case AtspiOperation::activate: return Needs::pidName;
        case AtspiOperation::role:
        case AtspiOperation::extents:
        case AtspiOperation::children:
        case AtspiOperation::press:
        case AtspiOperation::isValueSettable:
        case AtspiOperation::focus:
        case AtspiOperation::hasKeyboardFocus:
        case AtspiOperation::key: return Needs::element;
        case AtspiOperation::text: return Needs::text;
        case AtspiOperation::setValue: return Needs::elementValue;
        case AtspiOperation::mouse: return Needs::pointer;
        case AtspiOperation::release: return Needs::elements;
    }
    return Needs::nothing;
}

std::optional<std::uint64_t> unsignedField(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

std::optional<std::int64_t> integerField(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    return found->get<std::int64_t>();
}

const std::string* stringField(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

bool isDirection(const std::string& value) { return value == "press" || value == "release"; }

}  // namespace

bool isApplicationBusName(const std::string& name) {
    // A well-known D-Bus name of at least two elements, none starting with a digit.
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') return false;
    bool elementStart = true;
    int elements = 1;
    for (char c : name) {
        if (c == '.') {
            if (elementStart) return false;
            elementStart = true;
            ++elements;
            continue;
        }
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
        bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && !elementStart)) return false;
        elementStart = false;
    }
    return elements >= 2;
}

namespace {

std::string dumpLine(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string atspiRequestLine(const AtspiRequest& request) {
    json line{{"id", request.id}, {"op", nameOf(request.operation)}};
    switch (needsOf(request.operation)) {
        case Needs::nothing: break;
        case Needs::pid: line["pid"] = request.pid; break;
        case Needs::pidName:
            line["pid"] = request.pid;
            line["value"] = request.value;
            break;
        case Needs::element: line["element"] = request.element; break;
        case Needs::text:
            line["element"] = request.element;
            line["attribute"] = nameOf(request.attribute);
            break;
        case Needs::elementValue:
            line["element"] = request.element;
            line["value"] = request.value;
            break;
        case Needs::pointer:
            line["element"] = request.element;
            line["x"] = request.x;
            line["y"] = request.y;
            line["value"] = request.value;
            break;
        case Needs::elements: line["elements"] = request.elements; break;
    }
    return dumpLine(line);
}

std::optional<AtspiRequest> parseAtspiRequest(std::string_view line) {
    if (line.size() > kAtspiMaximumRequestLine) return std::nullopt;
    auto object = parseUntrustedJsonObject(line);
    if (!object) return std::nullopt;
    AtspiRequest request;
    auto id = unsignedField(*object, "id");
    const std::string* op = stringField(*object, "op");
    if (!id || !op) return std::nullopt;
    auto operation = operationNamed(*op);
    if (!operation) return std::nullopt;
    request.id = *id;
    request.operation = *operation;
    auto needs = needsOf(*operation);
    if (needs == Needs::pid || needs == Needs::pidName) {
        auto pid = integerField(*object, "pid");
        // A process id is positive and fits pid_t.
        if (!pid || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
        request.pid = *pid;
    }
    if (needs == Needs::element || needs == Needs::text || needs == Needs::elementValue || needs == Needs::pointer) {
        auto element = unsignedField(*object, "element");
        if (!element) return std::nullopt;
        request.element = *element;
    }
    if (needs == Needs::text) {
        const std::string* attribute = stringField(*object, "attribute");
        auto named = attribute ? attributeNamed(*attribute) : std::nullopt;
        if (!named) return std::nullopt;
        request.attribute = *named;
    }
    if (needs == Needs::elementValue || needs == Needs::pointer || needs == Needs::pidName) {
        const std::string* value = stringField(*object, "value");
        if (!value) return std::nullopt;
        if (needs == Needs::pidName && !value->empty() && !isApplicationBusName(*value)) return std::nullopt;
        if (needs == Needs::pointer && !isDirection(*value)) return std::nullopt;
        request.value = *value;
    }
    if (needs == Needs::pointer) {
        auto x = integerField(*object, "x");
        auto y = integerField(*object, "y");
        if (!x || !y) return std::nullopt;
        if (std::llabs(*x) > kAtspiMaximumCoordinate || std::llabs(*y) > kAtspiMaximumCoordinate) return std::nullopt;
        request.x = *x;
        request.y = *y;
    }
    if (needs == Needs::elements) {
        auto found = object->find("elements");
        if (found == object->end() || !found->is_array() || found->size() > kAtspiMaximumReleased) return std::nullopt;
        for (const auto& element : *found) {
            if (!element.is_number_unsigned()) return std::nullopt;
            request.elements.push_back(element.get<std::uint64_t>());
        }
    }
    return request;
}

std::optional<std::uint64_t> atspiRequestId(std::string_view line) {
    if (line.size() > kAtspiMaximumRequestLine) return std::nullopt;
    auto object = parseUntrustedJsonObject(line);
    if (!object) return std::nullopt;
    return unsignedField(*object, "id");
}

std::string atspiReplyLine(std::uint64_t id, const nlohmann::json& result) {
    return dumpLine(json{{"id", id}, {"result", result}});
}

std::optional<AtspiReply> parseAtspiReply(std::string_view line) {
    if (line.size() > kAtspiMaximumReplyLine) return std::nullopt;
    auto object = parseUntrustedJsonObject(line);
    if (!object) return std::nullopt;
    auto id = unsignedField(*object, "id");
    auto result = object->find("result");
    if (!id || result == object->end()) return std::nullopt;
    return AtspiReply{*id, std::move(*result)};
}

bool atspiResultBool(const nlohmann::json& result) { return result.is_boolean() && result.get<bool>(); }

std::optional<std::string> atspiResultText(const nlohmann::json& result) {
    if (!result.is_string()) return std::nullopt;
    const auto& text = result.get_ref<const std::string&>();
    if (text.size() > kAtspiMaximumText) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> atspiResultElement(const nlohmann::json& result) {
    if (!result.is_number_unsigned()) return std::nullopt;
    return result.get<std::uint64_t>();
}

std::optional<std::vector<std::uint64_t>> atspiResultElements(const nlohmann::json& result) {
    if (!result.is_array() || result.size() > kAtspiMaximumChildren) return std::nullopt;
    std::vector<std::uint64_t> elements;
    elements.reserve(result.size());
    for (const auto& element : result) {
        if (!element.is_number_unsigned()) return std::nullopt;
        elements.push_back(element.get<std::uint64_t>());
    }
    return elements;
}

std::optional<AtspiExtents> atspiResultRect(const nlohmann::json& result) {
    if (!result.is_object()) return std::nullopt;
    double values[4];
    const char* keys[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
        auto found = result.find(keys[i]);
        if (found == result.end() || !found->is_number()) return std::nullopt;
        values[i] = found->get<double>();
        if (!std::isfinite(values[i]) || std::fabs(values[i]) > kAtspiMaximumCoordinate) return std::nullopt;
    }
    return AtspiExtents{values[0], values[1], values[2], values[3]};
}

std::string cutUtf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Back off continuation bytes (10xxxxxx) to the start of the cut sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

void AtspiLineBuffer::append(std::string_view chunk, const std::function<void(std::string_view line)>& onLine) {
    while (!chunk.empty()) {
        auto end = chunk.find('\n');
        std::string_view piece = chunk.substr(0, end == std::string_view::npos ? chunk.size() : end);
        chunk.remove_prefix(end == std::string_view::npos ? chunk.size() : end + 1);
        bool complete = end != std::string_view::npos;
        if (!skipping_ && buffer_.size() + piece.size() > limit_) {
            buffer_.clear();
            buffer_.shrink_to_fit();
            skipping_ = true;
        }
        if (skipping_) {
            if (complete) skipping_ = false;
            continue;
        }
        if (!complete) {
            buffer_.append(piece);
            continue;
        }
        if (buffer_.empty()) {
            onLine(piece);
        } else {
            buffer_.append(piece);
            std::string line = std::move(buffer_);
            buffer_.clear();
            onLine(line);
        }
    }
}

}  // namespace velmora
