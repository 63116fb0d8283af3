/*
 * Wraps accessibility attribute reads so that a failed read, or a value of the wrong type, becomes
 * none or an empty list. collect uses these wrappers to gather the web areas below an element.
 */
#include "detector/accessibility/ax.hpp"

#include "text/utf8.hpp"

namespace quinsely::detector::accessibility::ax {

std::optional<platform::AxValue> value(const Accessibility& ax, const AxElement& element,
                                       std::string_view attribute) {
    auto read = ax.attribute(element, attribute);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::optional<std::string> string(const Accessibility& ax, const AxElement& element,
                                  std::string_view attribute) {
    auto read = value(ax, element, attribute);
    if (!read) return std::nullopt;
    auto* text = std::get_if<std::string>(&*read);
    if (!text) return std::nullopt;
    // The text goes through utf8_lossy, so invalid bytes do not make the read fail.
    return text::utf8_lossy(*text);
}

std::vector<AxElement> elements(const Accessibility& ax, const AxElement& element,
                                std::string_view attribute) {
    auto read = value(ax, element, attribute);
    if (!read) return {};
    auto* list = std::get_if<std::vector<AxElement>>(&*read);
    if (!list) return {};
    return std::move(*list);
}

bool is_live(const Accessibility& ax, const AxElement& element) {
    return ax.attribute_names(element).has_value();
}

// depth counts the levels below root's children: depth 0 checks only the children, and depth 1
// also the grandchildren. The children of a web area that was found are not searched.
void collect(const Accessibility& ax, const AxElement& root, unsigned depth,
             std::vector<AxElement>& found) {
    for (auto& child : elements(ax, root, "AXChildren")) {
        if (!is_live(ax, child)) continue;
        if (string(ax, child, "AXRole") == "AXWebArea") {
            found.push_back(std::move(child));
        } else if (depth > 0) {
            collect(ax, child, depth - 1, found);
        }
    }
}

}  // namespace quinsely::detector::accessibility::ax
