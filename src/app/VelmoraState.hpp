#pragma once

#include <string>

namespace velmora {

// The Codex integration state.
struct VelmoraState {
    enum class Kind { working, error, checking, notInstalled, installing, on, off };
    Kind kind = Kind::checking;
    std::string text;  // the progress text of `working`, the reason of `error`

    static VelmoraState working(std::string text) { return {Kind::working, std::move(text)}; }
    static VelmoraState error(std::string text) { return {Kind::error, std::move(text)}; }
    static VelmoraState checking() { return {Kind::checking, {}}; }
    static VelmoraState notInstalled() { return {Kind::notInstalled, {}}; }
    static VelmoraState installing() { return {Kind::installing, {}}; }
    static VelmoraState on() { return {Kind::on, {}}; }
    static VelmoraState off() { return {Kind::off, {}}; }

    bool operator==(const VelmoraState&) const = default;
};

}  // namespace velmora
