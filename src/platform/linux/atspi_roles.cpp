/*
 * Translates between AT-SPI roles and the AX vocabulary by linear scans of one ordered table,
 * kRoles, in which several AT-SPI roles may read as the same AX name. ax_role takes the first row
 * that matches a role, and atspi_roles collects every row that matches an AX name. text_source
 * scans the header's kTextAttributes in the same way, and without_list_bullet strips a toolkit's
 * list marker from an item's text.
 */
#include "platform/linux/atspi_roles.hpp"

#include <array>

namespace quinsely::platform::atspi {
namespace {

// One row of the table: an AX role name and one AT-SPI role that reads as it.
struct RoleMapping {
    std::string_view ax;
    AtspiRole role;
};

// Read top-down: the first row of an AT-SPI role names its AX role. Web
// content mostly arrives as sections and list items, which WebKit on the Mac
// reports as groups.
constexpr std::array kRoles{
    RoleMapping{"AXApplication", ATSPI_ROLE_APPLICATION},
    RoleMapping{"AXWindow", ATSPI_ROLE_FRAME},
    RoleMapping{"AXWindow", ATSPI_ROLE_WINDOW},
    RoleMapping{"AXWindow", ATSPI_ROLE_DIALOG},
    RoleMapping{"AXWebArea", ATSPI_ROLE_DOCUMENT_WEB},
    RoleMapping{"AXButton", ATSPI_ROLE_PUSH_BUTTON},
    RoleMapping{"AXButton", ATSPI_ROLE_TOGGLE_BUTTON},
    RoleMapping{"AXStaticText", ATSPI_ROLE_STATIC},
    RoleMapping{"AXStaticText", ATSPI_ROLE_LABEL},
    RoleMapping{"AXRow", ATSPI_ROLE_TABLE_ROW},
    RoleMapping{"AXList", ATSPI_ROLE_LIST},
    RoleMapping{"AXList", ATSPI_ROLE_LIST_BOX},
    RoleMapping{"AXGroup", ATSPI_ROLE_PANEL},
    RoleMapping{"AXGroup", ATSPI_ROLE_SECTION},
    RoleMapping{"AXGroup", ATSPI_ROLE_LIST_ITEM},
    RoleMapping{"AXGroup", ATSPI_ROLE_GROUPING},
    RoleMapping{"AXGroup", ATSPI_ROLE_FILLER},
    RoleMapping{"AXCell", ATSPI_ROLE_TABLE_CELL},
    RoleMapping{"AXImage", ATSPI_ROLE_IMAGE},
    RoleMapping{"AXImage", ATSPI_ROLE_ICON},
    RoleMapping{"AXTable", ATSPI_ROLE_TABLE},
    RoleMapping{"AXTextField", ATSPI_ROLE_ENTRY},
    RoleMapping{"AXTextArea", ATSPI_ROLE_TEXT},
    RoleMapping{"AXLink", ATSPI_ROLE_LINK},
    RoleMapping{"AXHeading", ATSPI_ROLE_HEADING},
    RoleMapping{"AXCheckBox", ATSPI_ROLE_CHECK_BOX},
    RoleMapping{"AXRadioButton", ATSPI_ROLE_RADIO_BUTTON},
    RoleMapping{"AXToolbar", ATSPI_ROLE_TOOL_BAR},
    RoleMapping{"AXMenuBar", ATSPI_ROLE_MENU_BAR},
    RoleMapping{"AXScrollArea", ATSPI_ROLE_SCROLL_PANE},
    RoleMapping{"AXSplitGroup", ATSPI_ROLE_SPLIT_PANE},
    RoleMapping{"AXTabGroup", ATSPI_ROLE_PAGE_TAB_LIST},
};

// The bullet character followed by a space; only this exact prefix is removed.
constexpr std::string_view kBullet = "\u2022 ";

}  // namespace

// The first match wins, but each AT-SPI role has a single row in the table as it stands. Any role
// without a row falls through to "AXUnknown".
std::string_view ax_role(AtspiRole role) {
    for (const auto& row : kRoles) {
        if (row.role == role) return row.ax;
    }
    return "AXUnknown";
}

// Example: "AXWindow" gives FRAME, WINDOW and DIALOG, in that order. A name the table lacks gives
// an empty vector, not an error.
std::vector<AtspiRole> atspi_roles(std::string_view ax_role) {
    std::vector<AtspiRole> roles;
    for (const auto& row : kRoles) {
        if (row.ax == ax_role) roles.push_back(row.role);
    }
    return roles;
}

// Only "AXTitle", "AXDescription" and "AXValue" have a source; any other name, such as "AXRole" or
// "AXChildren", gives none.
std::optional<TextSource> text_source(std::string_view ax_attribute) {
    for (const auto& attribute : kTextAttributes) {
        if (attribute.ax == ax_attribute) return attribute.source;
    }
    return std::nullopt;
}

// Example: "• Milk" becomes "Milk". A bullet without the trailing space, or one that is not at the
// start, is kept.
std::string without_list_bullet(std::string text) {
    if (text.starts_with(kBullet)) text.erase(0, kBullet.size());
    return text;
}

}  // namespace quinsely::platform::atspi
