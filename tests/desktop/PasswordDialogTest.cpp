#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/DesktopModule.hpp"
#include "support/gtk/DesktopSession.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

struct NoEvents final : DesktopViewEvents {
    void perform(MenuAction) override {}
    void menuWillOpen() override {}
    void menuDidClose() override {}
};

GtkWidget* passwordDialog() {
    for (GtkWidget* widget : toplevels()) {
        if (g_strcmp0(gtk_widget_get_name(widget), "velmora-password-dialog") == 0 && gtk_widget_get_mapped(widget)) {
            return widget;
        }
    }
    return nullptr;
}

GtkWidget* button(GtkWidget* dialog, gint response) {
    return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
}

class PasswordDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

    // Opens the dialog through the desktop view; the answer lands in `answers`.
    GtkWidget* ask(const std::string& reason) {
        view->askPassword(reason, [this](std::optional<SecretBuffer> password) {
            answers.push_back(password ? std::optional<std::string>(std::string(password->data(), password->size()))
                                       : std::nullopt);
        });
        GtkWidget* dialog = nullptr;
        EXPECT_TRUE(iterateUntil([&] { return (dialog = passwordDialog()) != nullptr; })) << "no dialog";
        return dialog;
    }
    bool answered(std::size_t count) {
        return iterateUntil([&] { return answers.size() >= count && passwordDialog() == nullptr; });
    }

    NoEvents events;
    std::unique_ptr<DesktopView> view = loadDesktopView(VELMORA_EXECUTABLE, events);
    std::vector<std::optional<std::string>> answers;
};

TEST_F(PasswordDialogTest, TypedPasswordIsHandedOnOnceWithUnlock) {
    ASSERT_TRUE(view);
    GtkWidget* dialog = ask("Unlock Velmora");
    ASSERT_TRUE(dialog);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Velmora");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    GtkWidget* entry = findDescendant(dialog, GTK_TYPE_ENTRY);
    GtkWidget* label = findDescendant(dialog, GTK_TYPE_LABEL);
    ASSERT_TRUE(entry && label);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Unlock Velmora") << "the dialog names what it unlocks";
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry))) << "the password is never shown";
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(entry)), "Password");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button(dialog, GTK_RESPONSE_CANCEL))), "Cancel");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button(dialog, GTK_RESPONSE_ACCEPT))), "Unlock");

    // Real keys into the focused entry.
    ASSERT_TRUE(waitForPaint(entry));
    clickCentre(entry);
    xdotool({"type", "--delay", "30", "open sesame"});
    ASSERT_TRUE(iterateUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "open sesame"; }));
    ASSERT_TRUE(waitForPaint(entry));
    std::filesystem::create_directories(std::string(VELMORA_TEST_BINARY_DIR) + "/screenshots");
    screenshot({dialog}, std::string(VELMORA_TEST_BINARY_DIR) + "/screenshots/password-dialog.png");
    clickCentre(button(dialog, GTK_RESPONSE_ACCEPT));
    ASSERT_TRUE(answered(1));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], "open sesame");
}

TEST_F(PasswordDialogTest, ReturnUnlocksAndCancelOrClosingAnswersNothing) {
    ASSERT_TRUE(view);
    GtkWidget* dialog = ask("Unlock Velmora");
    ASSERT_TRUE(dialog);
    GtkWidget* entry = findDescendant(dialog, GTK_TYPE_ENTRY);
    ASSERT_TRUE(waitForPaint(entry));
    clickCentre(entry);
    xdotool({"type", "--delay", "30", "pw"});
    ASSERT_TRUE(iterateUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "pw"; }));
    pressKey("Return");
    ASSERT_TRUE(answered(1));

    dialog = ask("Unlock Velmora");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(waitForPaint(dialog));
    gtk_entry_set_text(GTK_ENTRY(findDescendant(dialog, GTK_TYPE_ENTRY)), "typed but cancelled");
    clickCentre(button(dialog, GTK_RESPONSE_CANCEL));
    ASSERT_TRUE(answered(2));

    // Closed by the window manager.
    dialog = ask("Unlock Velmora");
    ASSERT_TRUE(dialog);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    ASSERT_TRUE(answered(3));

    // Destroyed with no answer at all.
    dialog = ask("Unlock Velmora");
    ASSERT_TRUE(dialog);
    gtk_widget_destroy(dialog);
    ASSERT_TRUE(answered(4));

    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"pw", std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace velmora
