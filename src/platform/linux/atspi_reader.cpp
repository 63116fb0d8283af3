#include "platform/linux/atspi_reader.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "logging/log.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "platform/linux/atspi_roles.hpp"
#include "platform/serial_queue.hpp"
#include "util/lowercase.hpp"
#include "util/unicode_text.hpp"

namespace quinsely::platform::atspi {

using Accessible = media_engine::GObjectPtr<AtspiAccessible>;

struct Node {
    Accessible object;
    bool application = false;
    mutable std::optional<AtspiRole>
        role;  // roles do not change; read once, on the reader's thread
};

namespace {

constexpr std::string_view kTarget = "quinsely_desktop::platform::atspi";

// Longest text read from one element; a document's whole text is not a name.
constexpr int kMaxTextCharacters = 4096;
// Bounds of the search for a web document when a window has no Collection interface.
constexpr unsigned kDocumentSearchDepth = 15;
constexpr std::size_t kDocumentSearchNodes = 2000;

// libatspi's method calls wait this long for an application (milliseconds);
// a hung application costs a pass no more than that per call.
constexpr int kCallTimeout = 800;
constexpr int kStartupTimeout = 2000;

class ErrorSlot {
  public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() { media_engine::GErrorPtr owned(raw_); }
    GError** out() {
        media_engine::GErrorPtr owned(std::exchange(raw_, nullptr));
        return &raw_;
    }
    explicit operator bool() const { return raw_ != nullptr; }

  private:
    GError* raw_ = nullptr;
};

std::string take_text(gchar* text) {
    media_engine::GCharPtr owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

std::string object_key(AtspiAccessible* object) {
    const auto* app = object->parent.app;
    return std::string(app && app->bus_name ? app->bus_name : "") + ' ' +
           (object->parent.path ? object->parent.path : "");
}

std::string bus_name_of(AtspiAccessible* object) {
    const auto* app = object->parent.app;
    return app && app->bus_name ? app->bus_name : "";
}

std::vector<Accessible> children_of(AtspiAccessible* object) {
    std::vector<Accessible> children;
    ErrorSlot error;
    const int count = atspi_accessible_get_child_count(object, error.out());
    if (error || count <= 0) return children;
    children.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto child = Accessible::adopt(atspi_accessible_get_child_at_index(object, i, error.out()));
        if (!error && child) children.push_back(std::move(child));
    }
    return children;
}

std::optional<AtspiRole> role_of(AtspiAccessible* object) {
    ErrorSlot error;
    const AtspiRole role = atspi_accessible_get_role(object, error.out());
    if (error) return std::nullopt;
    return role;
}

std::optional<std::string> name_of(AtspiAccessible* object) {
    ErrorSlot error;
    std::string name = take_text(atspi_accessible_get_name(object, error.out()));
    if (error) return std::nullopt;
    return name;
}

std::optional<std::string> description_of(AtspiAccessible* object) {
    ErrorSlot error;
    std::string text = take_text(atspi_accessible_get_description(object, error.out()));
    if (error) return std::nullopt;
    return text;
}

bool has_text(AtspiAccessible* object) {
    return static_cast<bool>(
        media_engine::GObjectPtr<AtspiText>::adopt(atspi_accessible_get_text_iface(object)));
}

std::optional<std::string> text_of(AtspiAccessible* object) {
    auto text = media_engine::GObjectPtr<AtspiText>::adopt(atspi_accessible_get_text_iface(object));
    if (!text) return std::nullopt;
    ErrorSlot error;
    const int count = atspi_text_get_character_count(text.get(), error.out());
    if (error) return std::nullopt;
    std::string contents = take_text(
        atspi_text_get_text(text.get(), 0, std::min(count, kMaxTextCharacters), error.out()));
    if (error) return std::nullopt;
    return contents;
}

std::map<std::string, std::string> take_table(GHashTable* table) {
    std::map<std::string, std::string> out;
    if (!table) return out;
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        if (key && value)
            out.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
    }
    g_hash_table_unref(table);
    return out;
}

// The element's object attributes ("tag", "display", …).
std::map<std::string, std::string> attributes_of(AtspiAccessible* object) {
    ErrorSlot error;
    return take_table(atspi_accessible_get_attributes(object, error.out()));
}

// A document's own attributes ("URI", "Title", "MimeType", …).
std::map<std::string, std::string> document_attributes_of(AtspiAccessible* object) {
    auto document =
        media_engine::GObjectPtr<AtspiDocument>::adopt(atspi_accessible_get_document_iface(object));
    if (!document) return {};
    ErrorSlot error;
    return take_table(atspi_document_get_document_attributes(document.get(), error.out()));
}

bool is_active(AtspiAccessible* object) {
    auto states =
        media_engine::GObjectPtr<AtspiStateSet>::adopt(atspi_accessible_get_state_set(object));
    return states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE);
}

// Elements below `root` with one of `roles`, in tree order, at most `limit`:
// through the Collection interface when the application has one (one call),
// else by a bounded walk.
std::vector<Accessible> find_by_role(AtspiAccessible* root, const std::vector<AtspiRole>& roles,
                                     int limit) {
    std::vector<Accessible> found;
    auto collection = media_engine::GObjectPtr<AtspiCollection>::adopt(
        atspi_accessible_get_collection_iface(root));
    if (collection) {
        GArray* role_array = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
        for (const AtspiRole role : roles) g_array_append_val(role_array, role);
        auto states = media_engine::GObjectPtr<AtspiStateSet>::adopt(atspi_state_set_new(nullptr));
        auto rule = media_engine::GObjectPtr<AtspiMatchRule>::adopt(atspi_match_rule_new(
            states.get(), ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
            role_array, ATSPI_Collection_MATCH_ANY, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
        g_array_unref(role_array);
        ErrorSlot error;
        GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(),
                                                       ATSPI_Collection_SORT_ORDER_CANONICAL, limit,
                                                       TRUE, error.out());
        if (matches) {
            for (guint i = 0; i < matches->len; ++i) {
                found.push_back(Accessible::adopt(g_array_index(matches, AtspiAccessible*, i)));
            }
            g_array_free(matches, TRUE);
            return found;
        }
    }
    // Breadth first, so a window's own document comes before nested frames.
    std::vector<std::pair<Accessible, unsigned>> queue;
    queue.emplace_back(Accessible::share(root), 0);
    for (std::size_t next = 0; next < queue.size() && next < kDocumentSearchNodes; ++next) {
        auto [object, depth] = queue[next];
        if (next > 0) {
            const auto role = role_of(object.get());
            if (role && std::ranges::find(roles, *role) != roles.end()) {
                found.push_back(object);
                if (static_cast<int>(found.size()) >= limit) break;
                continue;
            }
        }
        if (depth >= kDocumentSearchDepth) continue;
        for (auto& child : children_of(object.get()))
            queue.emplace_back(std::move(child), depth + 1);
    }
    return found;
}

}  // namespace

std::optional<std::string> web_address(std::string_view text) {
    const std::string trimmed(util::trim_whitespace(text));
    if (trimmed.empty() || trimmed.find_first_of(" \t\n") != std::string::npos) return std::nullopt;
    const std::string lowered = util::to_lowercase(trimmed);
    if (lowered.starts_with("http://") || lowered.starts_with("https://")) return trimmed;
    if (lowered.find("://") != std::string::npos) return std::nullopt;
    // Address bars hide the scheme: "meet.google.com/abc-defg-hij".
    const auto host = std::string_view(trimmed).substr(0, trimmed.find('/'));
    if (host.find('.') == std::string_view::npos || host.starts_with('.') || host.ends_with('.')) {
        return std::nullopt;
    }
    return "https://" + trimmed;
}

struct Reader::State {
    SerialQueue queue{"atspi"};
    std::atomic<std::thread::id> thread;  // the queue's thread, once started
    // Only touched on the reader's thread:
    GMainContext* context = nullptr;
    bool connected = false;
    std::map<std::string, std::int32_t> pids;  // application bus name → pid
    std::set<std::string> kicked;              // windows whose page trees were asked for

    // Runs `body` on the reader's thread and waits for it; none when the
    // reader is closing or the bus cannot be reached.
    template <class Body>
    auto run(Body body) -> std::optional<std::invoke_result_t<Body>> {
        using Result = std::invoke_result_t<Body>;
        if (std::this_thread::get_id() == thread) {
            if (!connected) return std::nullopt;
            return body();
        }
        auto promise = std::make_shared<std::promise<std::optional<Result>>>();
        auto future = promise->get_future();
        const bool posted = queue.post([this, promise, body = std::move(body)]() mutable {
            try {
                if (!connect()) {
                    promise->set_value(std::nullopt);
                    return;
                }
                // Drain what the bus sent meanwhile, so nothing piles up.
                while (g_main_context_iteration(context, FALSE)) {
                }
                promise->set_value(body());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        if (!posted) return std::nullopt;
        try {
            return future.get();
        } catch (const std::future_error&) {
            return std::nullopt;  // dropped by a closing queue
        }
    }

    bool connect() {
        if (connected) return true;
        if (context) return false;  // tried before and failed
        thread = std::this_thread::get_id();
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        atspi_set_timeout(kCallTimeout, kStartupTimeout);
        if (atspi_init() > 1) {
            QLOG_WARN(kTarget, "The accessibility bus cannot be reached");
            return false;
        }
        atspi_set_main_context(context);
        connected = true;
        return true;
    }

    std::vector<Accessible> application_objects() {
        auto desktop = Accessible::adopt(atspi_get_desktop(0));
        if (!desktop) return {};
        return children_of(desktop.get());
    }

    std::optional<std::int32_t> pid_of(AtspiAccessible* application) {
        const std::string bus = bus_name_of(application);
        if (auto it = pids.find(bus); it != pids.end()) return it->second;
        ErrorSlot error;
        const guint pid = atspi_accessible_get_process_id(application, error.out());
        if (error || pid == 0) return std::nullopt;
        pids.emplace(bus, static_cast<std::int32_t>(pid));
        return static_cast<std::int32_t>(pid);
    }

    Accessible application_of(std::int32_t pid) {
        for (auto& application : application_objects()) {
            if (pid_of(application.get()) == pid) return application;
        }
        return {};
    }

    std::vector<Accessible> frames_of(AtspiAccessible* application) {
        std::vector<Accessible> frames;
        for (auto& child : children_of(application)) {
            const auto role = role_of(child.get());
            if (role && ax_role(*role) == "AXWindow") frames.push_back(std::move(child));
        }
        return frames;
    }

    // Chromium builds a window's page tree only once a client has read the
    // window's attributes; reading them once per window is enough.
    void kick(AtspiAccessible* frame) {
        if (kicked.insert(object_key(frame)).second) (void)attributes_of(frame);
    }

    // Forgets what belongs to applications that have left the bus.
    void forget_all_but(const std::set<std::string>& buses) {
        std::erase_if(pids, [&](const auto& entry) { return !buses.contains(entry.first); });
        std::erase_if(kicked, [&](const std::string& key) {
            return !buses.contains(key.substr(0, key.find(' ')));
        });
    }

    NodeRef node(Accessible object, bool application = false) {
        // The last reference may go on any thread; libatspi's objects are
        // released on the reader's.
        auto* raw = new Node{std::move(object), application, std::nullopt};
        auto self = weak_from(this);
        return NodeRef(raw, [self](const Node* node) {
            if (auto state = self.lock()) {
                if (std::this_thread::get_id() != state->thread.load() &&
                    state->queue.post([node] { delete node; })) {
                    return;
                }
            }
            delete node;
        });
    }

    std::weak_ptr<State> self_;
    static std::weak_ptr<State> weak_from(State* state) { return state->self_; }
};

std::shared_ptr<Reader> Reader::shared() {
    // libatspi holds one bus connection per process; so does the reader.
    static const std::shared_ptr<Reader> reader(new Reader());
    return reader;
}

Reader::Reader() : state_(std::make_shared<State>()) {
    state_->self_ = state_;
}

Reader::~Reader() {
    state_->queue.close();
}

std::vector<Application> Reader::applications() const {
    auto result = state_->run([state = state_.get()] {
        std::vector<Application> apps;
        std::set<std::string> buses;
        for (auto& object : state->application_objects()) {
            buses.insert(bus_name_of(object.get()));
            const auto pid = state->pid_of(object.get());
            if (!pid) continue;
            Application app{*pid, name_of(object.get()).value_or(std::string()), {}};
            for (auto& frame : state->frames_of(object.get())) {
                state->kick(frame.get());
                auto title = name_of(frame.get());
                if (title && !title->empty()) app.frame_titles.push_back(std::move(*title));
            }
            apps.push_back(std::move(app));
        }
        state->forget_all_but(buses);
        return apps;
    });
    return result.value_or(std::vector<Application>{});
}

std::optional<NodeRef> Reader::application(std::int32_t pid) const {
    auto result = state_->run([state = state_.get(), pid]() -> std::optional<NodeRef> {
        auto object = state->application_of(pid);
        if (!object) return std::nullopt;
        return state->node(std::move(object), true);
    });
    return result.value_or(std::nullopt);
}

std::expected<std::vector<std::string>, ReadError> Reader::attribute_names(
    const NodeRef& node) const {
    auto result = state_->run([node]() -> std::expected<std::vector<std::string>, ReadError> {
        AtspiAccessible* object = node->object.get();
        // A role that cannot be read is an element that is gone.
        const auto role = role_of(object);
        if (!role || *role == ATSPI_ROLE_INVALID) return std::unexpected(ReadError::Gone);
        node->role = role;
        std::vector<std::string> names{"AXRole", "AXTitle", "AXDescription"};
        if (has_text(object)) names.emplace_back("AXValue");
        names.emplace_back("AXChildren");
        if (node->application) names.emplace_back("AXWindows");
        return names;
    });
    if (!result) return std::unexpected(ReadError::Unavailable);
    return std::move(*result);
}

std::expected<Value, ReadError> Reader::attribute(const NodeRef& node,
                                                  std::string_view name) const {
    auto result = state_->run([state = state_.get(), node,
                               name = std::string(name)]() -> std::expected<Value, ReadError> {
        AtspiAccessible* object = node->object.get();
        if (name == "AXRole") {
            if (!node->role) node->role = role_of(object);
            if (!node->role) return std::unexpected(ReadError::Gone);
            return Value(std::string(ax_role(*node->role)));
        }
        if (name == "AXChildren" || (name == "AXWindows" && node->application)) {
            // Children of a gone element read as none; tell the two apart.
            if (!role_of(object)) return std::unexpected(ReadError::Gone);
            auto objects = name == "AXWindows" ? state->frames_of(object) : children_of(object);
            std::vector<NodeRef> nodes;
            nodes.reserve(objects.size());
            for (auto& child : objects) nodes.push_back(state->node(std::move(child)));
            return Value(std::move(nodes));
        }
        if (const auto source = text_source(name)) {
            std::optional<std::string> text;
            switch (*source) {
                case TextSource::Name:
                    text = name_of(object);
                    break;
                case TextSource::Description:
                    text = description_of(object);
                    break;
                case TextSource::Text:
                    if (!has_text(object)) return std::unexpected(ReadError::Unsupported);
                    text = text_of(object);
                    break;
            }
            if (!text) return std::unexpected(ReadError::Gone);
            return Value(without_list_bullet(std::move(*text)));
        }
        return std::unexpected(ReadError::Unsupported);
    });
    if (!result) return std::unexpected(ReadError::Unavailable);
    return std::move(*result);
}

std::optional<std::string> Reader::front_tab_url(std::int32_t pid) const {
    auto result = state_->run([state = state_.get(), pid]() -> std::optional<std::string> {
        auto application = state->application_of(pid);
        if (!application) return std::nullopt;
        auto frames = state->frames_of(application.get());
        if (frames.empty()) return std::nullopt;
        for (auto& frame : frames) state->kick(frame.get());
        // The active window, else the first one.
        const auto front = std::ranges::find_if(
            frames, [](const Accessible& frame) { return is_active(frame.get()); });
        AtspiAccessible* window = front != frames.end() ? front->get() : frames.front().get();

        for (auto& document : find_by_role(window, {ATSPI_ROLE_DOCUMENT_WEB}, 1)) {
            // Chromium names the page's address "URI", Firefox "DocURL".
            const auto attributes = document_attributes_of(document.get());
            for (const char* key : {"URI", "DocURL"}) {
                if (auto it = attributes.find(key); it != attributes.end()) {
                    if (auto url = web_address(it->second)) return url;
                }
            }
        }
        // The address bar: an entry whose name speaks of an address
        // (Chromium's "Address and search bar", Firefox's "Search or enter address").
        for (auto& entry : find_by_role(window, {ATSPI_ROLE_ENTRY}, 16)) {
            const auto label = util::to_lowercase(name_of(entry.get()).value_or(std::string()));
            if (label.find("address") == std::string::npos) continue;
            if (auto text = text_of(entry.get())) {
                if (auto url = web_address(*text)) return url;
            }
        }
        return std::nullopt;
    });
    return result.value_or(std::nullopt);
}

}  // namespace quinsely::platform::atspi
