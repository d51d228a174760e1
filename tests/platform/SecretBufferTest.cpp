#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app/DesktopView.hpp"
#include "platform/SecretBuffer.hpp"
#include "platform/linux/LinuxDeviceAuthenticator.hpp"
#include "platform/linux/PamAuthentication.hpp"

namespace velmora {
namespace {

// Hands out memory from std::allocator and, as each block goes back, notes
// whether every byte of it was zero.
struct Returned {
    std::vector<bool> zeroed;
};

template <class T>
struct InspectingAllocator {
    using value_type = T;
    explicit InspectingAllocator(std::shared_ptr<Returned> returned) : returned(std::move(returned)) {}
    template <class U>
    InspectingAllocator(const InspectingAllocator<U>& other) : returned(other.returned) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        returned->zeroed.push_back(std::all_of(p, p + n, [](T byte) { return byte == T{}; }));
        std::allocator<T>().deallocate(p, n);
    }
    std::shared_ptr<Returned> returned;
};

using InspectedSecret = BasicSecretBuffer<InspectingAllocator<char>>;

TEST(SecretBuffer, HoldsOneCopyThatMovesAndIsZeroedBeforeItsMemoryGoesBack) {
    auto returned = std::make_shared<Returned>();
    InspectingAllocator<char> allocator(returned);
    const std::string text = "open sesame";
    {
        InspectedSecret first(text.data(), text.size(), allocator);
        EXPECT_EQ(std::string(first.data(), first.size()), text);

        InspectedSecret second(std::move(first));
        EXPECT_TRUE(first.empty());
        EXPECT_EQ(first.data(), nullptr);
        EXPECT_EQ(std::string(second.data(), second.size()), text);

        InspectedSecret third(allocator);
        third = std::move(second);
        EXPECT_TRUE(second.empty());
        EXPECT_EQ(std::string(third.data(), third.size()), text);
        EXPECT_TRUE(returned->zeroed.empty()) << "moving never copies or frees";

        // Assigning over a held secret lets the old one go, zeroed.
        InspectedSecret other("guess", 5, allocator);
        other = std::move(third);
        ASSERT_EQ(returned->zeroed.size(), 1u);
        EXPECT_EQ(std::string(other.data(), other.size()), text);

        char* copy = other.mallocCopy();
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, "open sesame") << "a NUL-terminated copy for PAM, which frees it";
        ::explicit_bzero(copy, text.size());
        std::free(copy);
    }
    EXPECT_EQ(returned->zeroed, (std::vector<bool>{true, true})) << "one block per secret, each zeroed";

    InspectedSecret cleared(text.data(), text.size(), allocator);
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(returned->zeroed.size(), 3u);
    EXPECT_TRUE(returned->zeroed.back());
}

TEST(SecretBuffer, NoCopyOfAPasswordCanBeMadeOnItsWayFromTheDialogToPam) {
    static_assert(!std::is_copy_constructible_v<SecretBuffer> && !std::is_copy_assignable_v<SecretBuffer>);
    static_assert(std::is_nothrow_move_constructible_v<SecretBuffer>);
    static_assert(!std::is_convertible_v<std::string, SecretBuffer>);
    // The dialog's answer, the authenticator's prompt and PAM take the buffer, never a std::string.
    using DialogAnswer = std::function<void(std::optional<SecretBuffer>)>;
    static_assert(std::is_same_v<decltype(&DesktopView::askPassword),
                                 void (DesktopView::*)(const std::string&, DialogAnswer)>);
    static_assert(std::is_same_v<LinuxDeviceAuthenticator::PasswordPrompt,
                                 std::function<void(const std::string&, DialogAnswer)>>);
    static_assert(std::is_same_v<decltype(&pamAuthenticate),
                                 PamOutcome (*)(const PamOptions&, const std::string&, SecretBuffer&)>);
    SUCCEED();
}

}  // namespace
}  // namespace velmora
