// Other applications' interfaces over AT-SPI (platform/linux/atspi_reader.hpp),
// handed out as AxElements whose handles are the reader's nodes.
#include "platform/linux/accessibility.hpp"

#include "platform/linux/atspi_reader.hpp"

namespace quinsely::platform::linux_desktop {
namespace {

AxError ax_error(atspi::ReadError error) {
    switch (error) {
        case atspi::ReadError::Gone:
            return AxError::InvalidElement;
        case atspi::ReadError::Unsupported:
            return AxError::AttributeUnsupported;
        case atspi::ReadError::Unavailable:
            return AxError::CannotComplete;
    }
    return AxError::CannotComplete;
}

}  // namespace

LinuxAccessibility::LinuxAccessibility() : reader_(atspi::Reader::shared()) {}
LinuxAccessibility::~LinuxAccessibility() = default;

std::expected<atspi::NodeRef, AxError> LinuxAccessibility::node_of(const AxElement& element) const {
    if (!element.is_application()) {
        // Elements reach this desktop only from its own answers.
        return std::static_pointer_cast<const atspi::Node>(element.handle());
    }
    auto application = reader_->application(element.pid());
    if (!application) return std::unexpected(AxError::CannotComplete);
    return std::move(*application);
}

std::expected<std::vector<std::string>, AxError> LinuxAccessibility::attribute_names(
    const AxElement& element) {
    auto node = node_of(element);
    if (!node) return std::unexpected(node.error());
    auto names = reader_->attribute_names(*node);
    if (!names) return std::unexpected(ax_error(names.error()));
    return std::move(*names);
}

std::expected<AxValue, AxError> LinuxAccessibility::attribute(const AxElement& element,
                                                              std::string_view name) {
    auto node = node_of(element);
    if (!node) return std::unexpected(node.error());
    auto value = reader_->attribute(*node, name);
    if (!value) return std::unexpected(ax_error(value.error()));
    return std::visit(
        [&](auto& v) -> AxValue {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::vector<atspi::NodeRef>>) {
                std::vector<AxElement> elements;
                elements.reserve(v.size());
                for (auto& child : v) elements.emplace_back(element.pid(), std::move(child));
                return elements;
            } else {
                return std::move(v);
            }
        },
        *value);
}

Result<std::string> LinuxAccessibility::answer(const ScriptQuestion& question) {
    switch (question.kind) {
        case ScriptQuestion::Kind::FrontTabUrl:
            if (auto url = reader_->front_tab_url(question.pid)) return std::move(*url);
            return fail("No front tab address could be read");
        case ScriptQuestion::Kind::FrontWindowTitle:
            for (auto& app : reader_->applications()) {
                if (app.pid == question.pid && !app.frame_titles.empty()) {
                    return std::move(app.frame_titles.front());
                }
            }
            return fail("No window title could be read");
    }
    return fail("Unknown question");
}

}  // namespace quinsely::platform::linux_desktop
