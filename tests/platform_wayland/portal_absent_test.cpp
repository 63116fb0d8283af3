// A session bus on which no desktop portal can run: the capture names what
// to install instead of failing silently.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/wayland/screencast_portal.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace quinsely::platform::wayland {
namespace {

TEST(PortalAbsent, TheOfferAndACaptureNameWhatToInstall) {
    char pattern[] = "/tmp/quinsely-noportal-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::filesystem::path dir = pattern;
    const auto bus = dir / "bus";
    // A bus with no service folders: nothing can be started on it.
    std::ofstream(dir / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << bus.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>";
    {
        testing::ChildProcess daemon(
            "/usr/bin/dbus-daemon",
            {"--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"});
        ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(bus); }));
        // This process has not used a session bus yet: it takes this one.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);

        const std::string install =
            "install xdg-desktop-portal and the portal of the desktop (xdg-desktop-portal-gnome, "
            "xdg-desktop-portal-kde or xdg-desktop-portal-wlr)";
        auto offer = screencast_offer();
        ASSERT_FALSE(offer);
        EXPECT_NE(offer.error().text().find(install), std::string::npos) << offer.error().text();
        std::stop_source never;
        auto session = ScreencastSession::start({}, never.get_token());
        ASSERT_FALSE(session);
        EXPECT_NE(session.error().text().find(install), std::string::npos)
            << session.error().text();
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quinsely::platform::wayland
