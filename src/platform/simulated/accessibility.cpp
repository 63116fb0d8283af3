// The simulated desktop's Accessibility: elements are the model's nodes.
#include <algorithm>
#include <functional>

#include "platform/simulated/simulated_desktop.hpp"

namespace quinsely::platform {
namespace {

// Builds one element per node, in order; `make` binds the owning process id.
std::vector<AxElement> to_elements(const std::vector<AxNodePtr>& nodes,
                                   const std::function<AxElement(const AxNodePtr&)>& make) {
    std::vector<AxElement> elements;
    elements.reserve(nodes.size());
    for (const auto& node : nodes) elements.push_back(make(node));
    return elements;
}

AxValue to_value(const AxScalar& scalar) {
    // Each alternative of the scalar variant becomes an AxValue holding that same type.
    return std::visit([](const auto& v) { return AxValue(v); }, scalar);
}

// The standard text attributes of a node, in the order they are listed.
std::vector<std::pair<std::string_view, const std::optional<std::string>*>> texts(
    const AxNode& node) {
    // The pointers point into `node`, so they are valid only while that node lives.
    return {
        {"AXTitle", &node.title}, {"AXDescription", &node.description}, {"AXValue", &node.value}};
}

}  // namespace

namespace {

// Why `element` cannot be read in `snapshot`, if it cannot.
std::optional<AxError> unreadable(const DesktopSnapshot& snapshot, std::int32_t pid,
                                  const AxNode* node) {
    // Checks run in this order: trust, then the application's presence in the snapshot, then the
    // node. An element with no node skips the node check.
    if (!snapshot.model().permissions.accessibility) return AxError::NotTrusted;
    if (!snapshot.app(pid)) return AxError::CannotComplete;
    if (node && (node->stale || !snapshot.is_attached(node, pid))) return AxError::InvalidElement;
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, AxError> SimulatedDesktop::ax_attribute_names(
    const AxElement& element) {
    const auto snapshot = this->snapshot();
    const auto node = std::static_pointer_cast<const AxNode>(element.handle());
    if (auto error = unreadable(*snapshot, element.pid(), node.get())) {
        return std::unexpected(*error);
    }
    // Names run in this order: AXRole, the texts that have values, AXChildren, then extra
    // attributes. The find skips an extra attribute that is already listed, such as AXTitle, so no
    // name appears twice.
    std::vector<std::string> names{"AXRole"};
    if (element.is_application()) {
        // AXTitle is listed only when the application has a name, matching ax_attribute, which
        // reports it as unsupported otherwise.
        if (snapshot->app(element.pid())->name) names.emplace_back("AXTitle");
        names.emplace_back("AXChildren");
        names.emplace_back("AXWindows");
        return names;
    }
    for (const auto& [name, text] : texts(*node)) {
        if (text->has_value()) names.emplace_back(name);
    }
    names.emplace_back("AXChildren");
    for (const auto& [name, _] : node->attributes) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

std::expected<AxValue, AxError> SimulatedDesktop::ax_attribute(const AxElement& element,
                                                               std::string_view name) {
    const auto snapshot = this->snapshot();
    const auto node_handle = std::static_pointer_cast<const AxNode>(element.handle());
    if (auto error = unreadable(*snapshot, element.pid(), node_handle.get())) {
        return std::unexpected(*error);
    }
    const auto pid = element.pid();
    const auto make = [pid](const AxNodePtr& node) { return AxElement(pid, node); };

    if (element.is_application()) {
        const App& app = *snapshot->app(pid);
        if (name == "AXRole") return AxValue(std::string("AXApplication"));
        if (name == "AXTitle" && app.name) return AxValue(*app.name);
        if (name == "AXChildren")
            return AxValue(to_elements(snapshot->application_children(pid), make));
        if (name == "AXWindows")
            return AxValue(to_elements(snapshot->application_windows(pid), make));
        return std::unexpected(AxError::AttributeUnsupported);
    }

    const AxNode& node = *node_handle;
    // The node's own attributes are searched before the built-in ones, so an attribute named
    // AXRole or AXTitle overrides the node's role or title field.
    for (const auto& [attribute, scalar] : node.attributes) {
        if (attribute == name) return to_value(scalar);
    }
    if (name == "AXRole") return AxValue(node.role);
    if (name == "AXChildren") return AxValue(to_elements(node.children, make));
    for (const auto& [attribute, text] : texts(node)) {
        // A text attribute without a value falls through to unsupported, in line with
        // ax_attribute_names leaving it out.
        if (attribute == name && text->has_value()) return AxValue(**text);
    }
    return std::unexpected(AxError::AttributeUnsupported);
}

}  // namespace quinsely::platform
