// The channels' mailboxes: newest message only, one waiting poll per channel,
// and closing with the page or the window.
#include "shell/gtk/channel_hub.hpp"

#include <gtest/gtest.h>

#include "shell/gtk/app_menu.hpp"
#include "shell/gtk/ipc_route.hpp"

namespace quinsely::shell::gtk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a braced list into a named Bytes so hub.send gets an lvalue.
Result<bool> send(ChannelHub& hub, std::string_view label, std::uint64_t channel, Bytes bytes) {
    return hub.send(label, channel, bytes);
}

TEST(ChannelHub, APollGetsOnlyTheNewestUndeliveredMessage) {
    ChannelHub hub;
    hub.open_window("main");
    // With no poll waiting, send reports false: the message is only stored.
    for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(send(hub, "main", 7, {i}), false);
    auto first = hub.poll("main", 7, 100);
    // Messages 1 and 2 were overwritten, so the poll gets only 3.
    EXPECT_EQ(first.message, Bytes{3});
    EXPECT_FALSE(first.closed);
    // Nothing new: the next poll waits; the next message is for it.
    auto second = hub.poll("main", 7, 101);
    EXPECT_FALSE(second.message);
    // true means a waiting poll (101) now has a message and must be answered through take_ready.
    EXPECT_EQ(send(hub, "main", 7, {4}), true);
    // The newer message replaces 4 in the same pending delivery.
    EXPECT_EQ(send(hub, "main", 7, {5}), false);  // delivery already asked for
    auto ready = hub.take_ready("main", 7);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->poll, 101u);
    EXPECT_EQ(ready->message, Bytes{5});
    // Taking empties the slot, so a second take finds nothing.
    EXPECT_FALSE(hub.take_ready("main", 7));
}

TEST(ChannelHub, ANewerPollSupersedesTheWaitingOne) {
    ChannelHub hub;
    hub.open_window("main");
    EXPECT_FALSE(hub.poll("main", 1, 10).superseded);
    // The call returns the id of the poll it replaced, which the caller must answer itself.
    EXPECT_EQ(hub.poll("main", 1, 11).superseded, 10u);
    EXPECT_EQ(send(hub, "main", 1, {9}), true);
    // The message goes to the newer poll, 11.
    EXPECT_EQ(hub.take_ready("main", 1)->poll, 11u);
}

TEST(ChannelHub, ANewPageClosesTheChannelsOfTheOldOne) {
    ChannelHub hub;
    hub.open_window("main");
    (void)hub.poll("main", 1, 10);
    (void)send(hub, "main", 2, {1});
    auto waiting = hub.reset_page("main");
    // Only poll 10 was waiting; channel 2 held a message but had no poll, so no id is returned for
    // it.
    EXPECT_EQ(waiting, std::vector<ChannelHub::PollId>{10});
    auto refused = send(hub, "main", 1, {1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "channel 1 is closed");
    EXPECT_FALSE(send(hub, "main", 2, {1}));
    // A poll on a closed channel answers at once with closed.
    EXPECT_TRUE(hub.poll("main", 2, 11).closed);
    // Channels of the new page work.
    EXPECT_EQ(send(hub, "main", 3, {1}), false);
    EXPECT_EQ(hub.poll("main", 3, 12).message, Bytes{1});
}

TEST(ChannelHub, ThePageClosingOneChannelAndTheWindowGoing) {
    ChannelHub hub;
    hub.open_window("main");
    (void)hub.poll("main", 1, 10);
    // Closing a channel hands back its waiting poll, here 10.
    EXPECT_EQ(hub.close("main", 1), 10u);
    EXPECT_FALSE(send(hub, "main", 1, {1}));
    (void)hub.poll("main", 2, 11);
    // Closing the window returns the polls still waiting, here only 11, since channel 1 was
    // already closed.
    EXPECT_EQ(hub.close_window("main"), std::vector<ChannelHub::PollId>{11});
    auto gone = send(hub, "main", 2, {1});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "window not found: main");
    EXPECT_TRUE(hub.poll("main", 2, 12).closed);
}

TEST(IpcRoute, UrlsOfTheScheme) {
    struct Case {
        std::string url;
        std::optional<IpcRoute::Kind> kind;
        std::string command;
        std::uint64_t channel = 0;
    };
    // Case::channel defaults to 0 and command to "", so invoke cases expect channel 0 and channel
    // cases an empty command.
    const std::vector<Case> cases = {
        {"quinsely-ipc://localhost/invoke/echo", IpcRoute::Kind::Invoke, "echo"},
        {"quinsely-ipc://localhost/invoke/plugin%3Afs%7Cread_file", IpcRoute::Kind::Invoke,
         "plugin:fs|read_file"},
        {"quinsely-ipc://localhost/invoke/a%2Fb", IpcRoute::Kind::Invoke, "a/b"},
        {"quinsely-ipc://localhost/invoke/a%00b", std::nullopt},
        {"quinsely-ipc://localhost/invoke/", std::nullopt},
        {"quinsely-ipc://localhost/invoke/x/y", std::nullopt},
        {"quinsely-ipc://localhost/channel/18446744073709551615", IpcRoute::Kind::Poll, "",
         18446744073709551615ull},
        {"quinsely-ipc://localhost/channel/42/close", IpcRoute::Kind::Close, "", 42},
        {"quinsely-ipc://localhost/channel/18446744073709551616", std::nullopt},
        {"quinsely-ipc://localhost/channel/-1", std::nullopt},
        {"quinsely-ipc://localhost/channel/", std::nullopt},
        {"quinsely-ipc://elsewhere/invoke/echo", std::nullopt},
        {"https://localhost/invoke/echo", std::nullopt},
        {"quinsely-ipc://localhost/other/echo", std::nullopt},
    };
    for (const auto& c : cases) {
        auto route = parse_ipc_route(c.url);
        ASSERT_EQ(route.has_value(), c.kind.has_value()) << c.url;
        if (!route) continue;
        EXPECT_EQ(route->kind, *c.kind) << c.url;
        EXPECT_EQ(route->command, c.command) << c.url;
        EXPECT_EQ(route->channel, c.channel) << c.url;
    }
}

TEST(AppMenu, AcceleratorsInGtkForm) {
    // CmdOrCtrl maps to <Primary> and the key is lowercased; with no key after the last "+", the
    // result is empty.
    EXPECT_EQ(gtk_accelerator("CmdOrCtrl+Q"), "<Primary>q");
    EXPECT_EQ(gtk_accelerator("CmdOrCtrl+Shift+Z"), "<Primary><Shift>z");
    EXPECT_EQ(gtk_accelerator("Alt+F4"), "<Alt>f4");
    EXPECT_EQ(gtk_accelerator("CmdOrCtrl+"), "");
    EXPECT_EQ(gtk_accelerator(""), "");
}

}  // namespace
}  // namespace quinsely::shell::gtk
