// The one table between the Accessibility vocabulary the detector speaks
// ("AXButton", "AXTitle", …) and AT-SPI's roles and properties.
#pragma once

#include <atspi/atspi-constants.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quinsely::platform::atspi {

// The AX role of an AT-SPI role; "AXUnknown" for roles the table leaves out.
std::string_view ax_role(AtspiRole role);
// Every AT-SPI role that reads as `ax_role`, in table order.
std::vector<AtspiRole> atspi_roles(std::string_view ax_role);

// Where an AX text attribute comes from.
enum class TextSource { Name, Description, Text };
// The AX text attributes, in the order they are listed.
struct TextAttribute {
    std::string_view ax;
    TextSource source;
};
inline constexpr TextAttribute kTextAttributes[] = {
    {"AXTitle", TextSource::Name},
    {"AXDescription", TextSource::Description},
    {"AXValue", TextSource::Text},
};
std::optional<TextSource> text_source(std::string_view ax_attribute);

// A toolkit's list marker ("• " before a list item's text) is not part of
// what the item says.
std::string without_list_bullet(std::string text);

}  // namespace quinsely::platform::atspi
