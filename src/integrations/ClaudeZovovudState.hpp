#pragma once

#include <string>

namespace velmora {

// The Claude Zovovud integration state.
struct ClaudeZovovudState {
    enum class Kind { working, error, checking, notInstalled, on, off, managed };
    Kind kind = Kind::checking;
    std::string text;  // the progress text of `working`, the reason of `error`

    static ClaudeZovovudState working(std::string text) { return {Kind::working, std::move(text)}; }
    static ClaudeZovovudState error(std::string text) { return {Kind::error, std::move(text)}; }
    static ClaudeZovovudState checking() { return {Kind::checking, {}}; }
    static ClaudeZovovudState notInstalled() { return {Kind::notInstalled, {}}; }
    static ClaudeZovovudState on() { return {Kind::on, {}}; }
    static ClaudeZovovudState off() { return {Kind::off, {}}; }
    static ClaudeZovovudState managed() { return {Kind::managed, {}}; }

    // "working", "error", "checking", "notInstalled", "on", "off" or "managed".
    const char* caseName() const;

    bool operator==(const ClaudeZovovudState&) const = default;
};

}  // namespace velmora
